#include "internal/wireguard/tun.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "internal/base/closable_fd.h"
#include "internal/base/system_error.h"
#include "internal/base/unique_fd.h"
#include "internal/wireguard/link_watcher.h"
#include "internal/wireguard/segment_coalescer.h"
#include "internal/wireguard/segment_splitter.h"

namespace tarn::wireguard {
namespace {

constexpr size_t kBatch = 64;
// With offloads one write carries a whole group, so a batch holds enough segments to fill
// super-packets of several flows.
constexpr size_t kOffloadBatch = 128;

// The virtio-net header that travels in front of each packet (the kernel's own header for it
// names a member `class`, which C++ cannot take). Fields in this machine's byte order, as TUN
// uses them unless told otherwise.
struct virtio_net_hdr {
  uint8_t flags;
  uint8_t gso_type;
  uint16_t hdr_len;
  uint16_t gso_size;
  uint16_t csum_start;
  uint16_t csum_offset;
};
constexpr uint8_t VIRTIO_NET_HDR_F_NEEDS_CSUM = 1;
constexpr uint8_t VIRTIO_NET_HDR_GSO_NONE = 0;
constexpr uint8_t VIRTIO_NET_HDR_GSO_TCPV4 = 1;
constexpr uint8_t VIRTIO_NET_HDR_GSO_TCPV6 = 4;
constexpr uint8_t VIRTIO_NET_HDR_GSO_ECN = 0x80;
constexpr size_t kVnetHeaderSize = sizeof(virtio_net_hdr);
static_assert(kVnetHeaderSize == 10);
constexpr unsigned kOffloadFlags = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN;

// Interface ioctls go through any socket of the interface's network namespace.
base::Result<base::UniqueFd> IoctlSocket() {
  base::UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s.Valid()) return base::Fail(base::ErrnoError("tun: socket"));
  return s;
}

base::Result<int> IfreqIoctl(int s, unsigned long request, ifreq& ifr) {
  const int r = ::ioctl(s, request, &ifr);
  if (r < 0) return base::Fail(base::ErrnoError("tun: ioctl"));
  return r;
}

// The virtio-net header and our description of it.
std::optional<OffloadHeader> FromVnet(const virtio_net_hdr& h) {
  OffloadHeader out;
  out.needs_checksum = (h.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) != 0;
  out.checksum_start = h.csum_start;
  out.checksum_offset = h.csum_offset;
  out.segment_size = h.gso_size;
  out.header_len = h.hdr_len;
  switch (h.gso_type & ~VIRTIO_NET_HDR_GSO_ECN) {
    case VIRTIO_NET_HDR_GSO_NONE:
      out.segmentation = OffloadHeader::Segmentation::kNone;
      break;
    case VIRTIO_NET_HDR_GSO_TCPV4:
      out.segmentation = OffloadHeader::Segmentation::kTcp4;
      break;
    case VIRTIO_NET_HDR_GSO_TCPV6:
      out.segmentation = OffloadHeader::Segmentation::kTcp6;
      break;
    default:
      return std::nullopt;  // a kind we never enabled
  }
  return out;
}

virtio_net_hdr ToVnet(const OffloadHeader& h) {
  virtio_net_hdr out{};
  if (h.needs_checksum) out.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
  out.csum_start = h.checksum_start;
  out.csum_offset = h.checksum_offset;
  out.gso_size = h.segment_size;
  out.hdr_len = h.header_len;
  switch (h.segmentation) {
    case OffloadHeader::Segmentation::kNone:
      out.gso_type = VIRTIO_NET_HDR_GSO_NONE;
      break;
    case OffloadHeader::Segmentation::kTcp4:
      out.gso_type = VIRTIO_NET_HDR_GSO_TCPV4;
      break;
    case OffloadHeader::Segmentation::kTcp6:
      out.gso_type = VIRTIO_NET_HDR_GSO_TCPV6;
      break;
  }
  return out;
}

// What a failed write of one packet means for the rest of the batch.
enum class WriteFailure { kRetry, kWait, kSkip, kFatal };
WriteFailure Classify(int err) {
  if (err == EINTR) return WriteFailure::kRetry;
  if (err == EAGAIN || err == EWOULDBLOCK) return WriteFailure::kWait;
  // The kernel refuses a malformed packet alone; the rest of the batch still goes.
  if (err == EINVAL || err == EIO || err == EMSGSIZE) return WriteFailure::kSkip;
  return WriteFailure::kFatal;
}

class TunAdapter : public Adapter {
 public:
  TunAdapter(int fd, base::UniqueFd ioctl_socket, std::string name, bool offloads)
      : fd_(fd),
        ioctl_socket_(std::move(ioctl_socket)),
        name_(std::move(name)),
        offloads_(offloads),
        events_(std::make_shared<AdapterEvents>()) {
    if (offloads_) scratch_.resize(kVnetHeaderSize + kMaxSuperPacket);
  }
  ~TunAdapter() override { (void)Close(); }

  size_t BatchSize() override { return offloads_ ? kOffloadBatch : kBatch; }

  base::Result<void> Close() override {
    events_->Close();
    if (watcher_) watcher_->Stop();
    return fd_.Close();
  }

  // Reports the interface's changes of state and MTU as events from now on.
  base::Result<void> WatchLink() {
    const unsigned index = ::if_nametoindex(name_.c_str());
    if (index == 0) return base::Fail(base::ErrnoError("tun: index of " + name_));
    auto watcher = LinkWatcher::Start(index, events_);
    if (!watcher) return base::Fail(watcher.error());
    watcher_ = std::move(*watcher);
    return {};
  }

  std::shared_ptr<AdapterEvents> Events() override { return events_; }

  int File() override {
    auto use = fd_.Enter();
    return use ? use.Fd() : -1;
  }

  base::Result<int> MTU() override {
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name_.c_str(), IFNAMSIZ - 1);
    if (auto r = IfreqIoctl(ioctl_socket_.Get(), SIOCGIFMTU, ifr); !r) {
      return base::Fail(r.error());
    }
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
      if (offloads_ && pending_) {
        auto cut = TakePending(bufs.subspan(n, want - n), sizes.subspan(n), offset);
        if (!cut) return base::Fail(cut.error());
        n += *cut;
        continue;
      }
      std::span<uint8_t> b = bufs[n];
      if (b.size() <= offset) return base::Fail(base::Error("tun: read buffer too small"));
      const std::span<uint8_t> into = offloads_ ? std::span(scratch_) : b.subspan(offset);
      const ssize_t got = ::read(use.Fd(), into.data(), into.size());
      if (got > 0) {
        if (!offloads_) {
          sizes[n++] = size_t(got);
        } else {
          Hold(size_t(got));
        }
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
    if (!offloads_) {
      for (size_t i = 0; i < bufs.size(); ++i) {
        if (bufs[i].size() <= offset) continue;
        const std::span<const uint8_t> part = bufs[i].subspan(offset);
        if (auto r = WriteOne(use, {}, std::span(&part, 1)); !r) return base::Fail(r.error());
      }
      return bufs.size();
    }
    coalescer_.Plan(bufs, offset);
    for (const SegmentCoalescer::Unit& unit : coalescer_.Units()) {
      coalescer_.Parts(unit, parts_);
      if (parts_.empty() || parts_[0].empty()) continue;
      if (auto r = WriteOne(use, unit.header, parts_); !r) return base::Fail(r.error());
    }
    return bufs.size();
  }

 private:
  // Takes the packet just read into the scratch buffer as the one to cut up next.
  void Hold(size_t got) {
    if (got < kVnetHeaderSize) return;
    virtio_net_hdr vnet;
    std::memcpy(&vnet, scratch_.data(), kVnetHeaderSize);
    const auto header = FromVnet(vnet);
    if (!header) return;
    auto split = SegmentSplitter::Parse(
        *header, std::span<const uint8_t>(scratch_).subspan(kVnetHeaderSize, got - kVnetHeaderSize));
    if (!split) return;  // not a packet the system should have sent; dropped like a bad one
    pending_ = std::move(*split);
    pending_next_ = 0;
  }

  // Writes as many packets of the held super-packet as there are buffers.
  base::Result<size_t> TakePending(std::span<const std::span<uint8_t>> bufs,
                                   std::span<size_t> sizes, size_t offset) {
    size_t n = 0;
    for (; n < bufs.size() && pending_next_ < pending_->Count(); ++n, ++pending_next_) {
      if (bufs[n].size() < offset + pending_->SizeOf(pending_next_)) {
        return base::Fail(base::Error("tun: read buffer too small"));
      }
      sizes[n] = pending_->Write(pending_next_, bufs[n].subspan(offset));
    }
    if (pending_next_ == pending_->Count()) pending_.reset();
    return n;
  }

  // Writes one packet made of parts, behind its virtio-net header with offloads.
  base::Result<void> WriteOne(const base::ClosableFd::Use& use, const OffloadHeader& header,
                              std::span<const std::span<const uint8_t>> parts) {
    iov_.clear();
    virtio_net_hdr vnet = ToVnet(header);
    if (offloads_) iov_.push_back({&vnet, kVnetHeaderSize});
    for (const auto& p : parts) iov_.push_back({const_cast<uint8_t*>(p.data()), p.size()});
    for (;;) {
      if (::writev(use.Fd(), iov_.data(), int(iov_.size())) >= 0) return {};
      const int err = errno;
      switch (Classify(err)) {
        case WriteFailure::kRetry:
          continue;
        case WriteFailure::kWait:
          if (!use.Wait(POLLOUT)) return base::Fail(base::Error(ErrAdapterClosed));
          continue;
        case WriteFailure::kSkip:
          return {};
        case WriteFailure::kFatal:
          return base::Fail(base::ErrnoError("tun: write", err));
      }
    }
  }

  base::ClosableFd fd_;
  // Made where the interface was, so its ioctls find it from any thread.
  const base::UniqueFd ioctl_socket_;
  const std::string name_;
  const bool offloads_;
  std::shared_ptr<AdapterEvents> events_;
  std::unique_ptr<LinkWatcher> watcher_;  // set once, before the adapter is handed out

  // Reader's state: the last packet read with its header, and how much of it was handed out.
  std::vector<uint8_t> scratch_;
  std::optional<SegmentSplitter> pending_;
  size_t pending_next_ = 0;
  // Writer's state, reused from write to write.
  SegmentCoalescer coalescer_;
  std::vector<std::span<const uint8_t>> parts_;
  std::vector<iovec> iov_;
};

// Opens the TUN interface; with offloads, with a virtio-net header and the offloads on, or,
// where the system refuses either, as a plain interface. Returns the descriptor and whether
// offloads are on.
base::Result<std::pair<int, bool>> OpenTun(const std::string& ifname, ifreq& ifr, bool offloads) {
  for (bool vnet : {offloads, false}) {
    int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return base::Fail(base::ErrnoError("tun: open /dev/net/tun"));
    ifr = ifreq{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (vnet ? IFF_VNET_HDR : 0);
    std::strncpy(ifr.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
      const int err = errno;
      ::close(fd);
      if (vnet && err == EINVAL) continue;
      return base::Fail(base::ErrnoError(fmt::format("tun: create {}", ifname), err));
    }
    if (vnet && ::ioctl(fd, TUNSETOFFLOAD, kOffloadFlags) < 0 &&
        ::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) < 0) {
      // With the header but without offloads the kernel hands over plain packets, and
      // coalesced writes would still be taken; keep it simple and go without.
      ::close(fd);
      continue;
    }
    return std::pair{fd, vnet};
  }
  return base::Fail(base::Error("tun: no way to open the interface"));
}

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

base::Result<std::shared_ptr<Adapter>> CreateTUN(std::string_view name, int mtu,
                                                 TunOptions options) {
  const std::string ifname = LinuxInterfaceName(name);
  ifreq ifr{};
  auto ioctl_socket = IoctlSocket();
  if (!ioctl_socket) return base::Fail(ioctl_socket.error());
  auto opened = OpenTun(ifname, ifr, options.offloads);
  if (!opened) return base::Fail(opened.error());
  std::string real(ifr.ifr_name);
  const int s = ioctl_socket->Get();
  auto adapter =
      std::make_shared<TunAdapter>(opened->first, std::move(*ioctl_socket), real, opened->second);
  ifreq m{};
  std::strncpy(m.ifr_name, real.c_str(), IFNAMSIZ - 1);
  m.ifr_mtu = mtu;
  if (auto r = IfreqIoctl(s, SIOCSIFMTU, m); !r) {
    (void)adapter->Close();
    return base::Fail(base::Errorf("tun: set MTU {} on {}: {}", mtu, real, r.error()));
  }
  if (auto r = adapter->WatchLink(); !r) {
    (void)adapter->Close();
    return base::Fail(base::Errorf("tun: watch {}: {}", real, r.error()));
  }
  return std::shared_ptr<Adapter>(adapter);
}

}  // namespace tarn::wireguard
