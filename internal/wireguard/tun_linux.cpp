#include "internal/wireguard/tun.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/closable_fd.h"
#include "internal/base/system_error.h"

namespace tarn::wireguard {
namespace {

constexpr size_t kBatch = 64;

// Interface ioctls go through any socket.
base::Result<int> IfreqIoctl(unsigned long request, ifreq& ifr) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return base::Fail(base::ErrnoError("tun: socket"));
  int r = ::ioctl(s, request, &ifr);
  int err = errno;
  ::close(s);
  if (r < 0) return base::Fail(base::ErrnoError("tun: ioctl", err));
  return r;
}

class TunAdapter : public Adapter {
 public:
  TunAdapter(int fd, std::string name)
      : fd_(fd), name_(std::move(name)), events_(std::make_shared<AdapterEvents>()) {}
  ~TunAdapter() override { (void)Close(); }

  size_t BatchSize() override { return kBatch; }

  base::Result<void> Close() override {
    events_->Close();
    return fd_.Close();
  }

  std::shared_ptr<AdapterEvents> Events() override { return events_; }

  int File() override {
    auto use = fd_.Enter();
    return use ? use.Fd() : -1;
  }

  base::Result<int> MTU() override {
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name_.c_str(), IFNAMSIZ - 1);
    if (auto r = IfreqIoctl(SIOCGIFMTU, ifr); !r) return base::Fail(r.error());
    return ifr.ifr_mtu;
  }

  base::Result<std::string> Name() override {
    auto use = fd_.Enter();
    if (!use) return base::Fail(base::Error(ErrAdapterClosed));
    ifreq ifr{};
    if (::ioctl(use.Fd(), TUNGETIFF, &ifr) < 0) {
      return base::Fail(base::ErrnoError("tun: get name"));
    }
    return std::string(ifr.ifr_name);
  }

  base::Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                            size_t offset) override {
    auto use = fd_.Enter();
    if (!use) return base::Fail(base::Error(ErrAdapterClosed));
    const size_t want = std::min(bufs.size(), sizes.size());
    size_t n = 0;
    while (n < want) {
      std::span<uint8_t> b = bufs[n];
      if (b.size() <= offset) return base::Fail(base::Error("tun: read buffer too small"));
      ssize_t got = ::read(use.Fd(), b.data() + offset, b.size() - offset);
      if (got > 0) {
        sizes[n++] = size_t(got);
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        if (n > 0) break;
        return base::Fail(base::ErrnoError("tun: read"));
      }
      if (n > 0) break;  // return what the queue held; do not wait for more
      if (!use.Wait(POLLIN)) return base::Fail(base::Error(ErrAdapterClosed));
    }
    return n;
  }

  base::Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
    auto use = fd_.Enter();
    if (!use) return base::Fail(base::Error(ErrAdapterClosed));
    for (size_t i = 0; i < bufs.size();) {
      std::span<uint8_t> b = bufs[i];
      if (b.size() <= offset) {
        ++i;
        continue;
      }
      ssize_t put = ::write(use.Fd(), b.data() + offset, b.size() - offset);
      if (put >= 0) {
        ++i;
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!use.Wait(POLLOUT)) return base::Fail(base::Error(ErrAdapterClosed));
        continue;
      }
      // The kernel refuses a malformed packet alone; the rest of the batch still goes.
      if (errno == EINVAL || errno == EIO || errno == EMSGSIZE) {
        ++i;
        continue;
      }
      return base::Fail(base::ErrnoError("tun: write"));
    }
    return bufs.size();
  }

 private:
  base::ClosableFd fd_;
  const std::string name_;
  std::shared_ptr<AdapterEvents> events_;
};

}  // namespace

std::string LinuxInterfaceName(std::string_view name) {
  std::string out;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.';
    out.push_back(ok ? c : '-');
    if (out.size() == IFNAMSIZ - 1) break;
  }
  if (out.empty() || out == "." || out == "..") out = "tarn";
  return out;
}

base::Result<std::shared_ptr<Adapter>> CreateTUN(std::string_view name, int mtu) {
  const std::string ifname = LinuxInterfaceName(name);
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError("tun: open /dev/net/tun"));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    int err = errno;
    ::close(fd);
    return base::Fail(base::ErrnoError(fmt::format("tun: create {}", ifname), err));
  }
  std::string real(ifr.ifr_name);
  auto adapter = std::make_shared<TunAdapter>(fd, real);
  ifreq m{};
  std::strncpy(m.ifr_name, real.c_str(), IFNAMSIZ - 1);
  m.ifr_mtu = mtu;
  if (auto r = IfreqIoctl(SIOCSIFMTU, m); !r) {
    (void)adapter->Close();
    return base::Fail(base::Errorf("tun: set MTU {} on {}: {}", mtu, real, r.error()));
  }
  return std::shared_ptr<Adapter>(adapter);
}

}  // namespace tarn::wireguard
