#include "internal/wireguard/udp_batch.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "internal/base/system_error.h"
#include "internal/net/udp_socket.h"
#include "internal/wireguard/transport.h"

namespace tarn::wireguard {
namespace {

// Datagrams one send call takes at most; a longer list goes out in several.
constexpr size_t kSendWindow = 256;
// What one segmented send may carry: the system's segment limit, and a total that stays
// below the largest UDP payload of IPv4.
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxSegmentedBytes = 65000;
// Coalesced reads: this many buffers of the largest coalesced size per reader.
constexpr size_t kReadMessages = 8;
constexpr size_t kReadBufferSize = 65536;
constexpr size_t kPlainReadBatch = 128;

// Room for a segmentation (or coalescing) message and a source message.
constexpr size_t kControlSpace = CMSG_SPACE(sizeof(int)) + kSourceControlSpace;
struct alignas(cmsghdr) ControlBuffer : std::array<uint8_t, kControlSpace> {};

// A refusal of a segmented send that says the system cannot segment (for this datagram or
// at all), so the datagrams must go out one by one.
bool SegmentationRefused(int err) {
  return err == EIO || err == EINVAL || err == EMSGSIZE || err == ENOPROTOOPT ||
         err == EOPNOTSUPP;
}
// Of those, the ones that mean never on this socket (no checksum offload on the way out, or
// no segmentation at all), not just this datagram's size.
bool SegmentationUnavailable(int err) {
  return err == EIO || err == ENOPROTOOPT || err == EOPNOTSUPP;
}

// The messages of one send call: each a run of datagrams that the system segments, or a
// single datagram.
struct SendPlan {
  std::array<mmsghdr, kSendWindow> msgs;
  std::array<iovec, kSendWindow> iovs;
  std::array<ControlBuffer, kSendWindow> control;
  size_t count = 0;

  // Lays out datagrams from the front of `d`; returns how many it took.
  size_t Build(std::span<const std::span<const uint8_t>> d, void* to, uint32_t to_len,
               bool segment, const LocalSource& source, net::SocketFamily family) {
    count = 0;
    size_t used = 0;
    while (used < d.size() && used < kSendWindow && count < kSendWindow) {
      const size_t size = d[used].size();
      size_t end = used + 1;
      if (segment) {
        size_t bytes = size;
        while (end < d.size() && end < kSendWindow && end - used < kMaxSegments &&
               d[end].size() <= size && d[end].size() > 0 &&
               bytes + d[end].size() <= kMaxSegmentedBytes) {
          bytes += d[end].size();
          const bool shorter = d[end].size() < size;
          ++end;
          if (shorter) break;  // only the last may be shorter
        }
      }
      mmsghdr& m = msgs[count];
      std::memset(&m, 0, sizeof m);
      m.msg_hdr.msg_name = to;
      m.msg_hdr.msg_namelen = to_len;
      m.msg_hdr.msg_iov = &iovs[used];
      m.msg_hdr.msg_iovlen = end - used;
      for (size_t k = used; k < end; ++k) {
        iovs[k] = {const_cast<uint8_t*>(d[k].data()), d[k].size()};
      }
      size_t room = 0;
      uint8_t* at = control[count].data();
      if (end - used > 1) {
        auto* c = reinterpret_cast<cmsghdr*>(at);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const uint16_t gso = uint16_t(size);
        std::memcpy(CMSG_DATA(c), &gso, sizeof gso);
        room = CMSG_SPACE(sizeof(uint16_t));
      }
      room += PutSourceControl(reinterpret_cast<cmsghdr*>(at + room), source, family);
      if (room > 0) {
        m.msg_hdr.msg_control = at;
        m.msg_hdr.msg_controllen = room;
      }
      used = end;
      ++count;
    }
    return used;
  }

  // Datagrams in the first `sent` messages.
  size_t DatagramsIn(size_t sent) const {
    size_t n = 0;
    for (size_t i = 0; i < sent; ++i) n += msgs[i].msg_hdr.msg_iovlen;
    return n;
  }
};

}  // namespace

void EnableUdpOffloads(int fd, bool wanted, UdpOffloads& offloads) {
  offloads.segmentation = false;
  offloads.coalescing = false;
  if (!wanted) return;
  const int zero = 0, one = 1;
  // Setting the socket's default segment size to none says whether segmentation exists.
  offloads.segmentation = setsockopt(fd, SOL_UDP, UDP_SEGMENT, &zero, sizeof zero) == 0;
  offloads.coalescing = setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
}

base::Result<void> SendDatagrams(const base::ClosableFd::Use& use, const void* to,
                                 uint32_t to_len, const net::AddrPort& dst,
                                 std::span<const std::span<const uint8_t>> datagrams,
                                 UdpOffloads& offloads, std::string_view area,
                                 const LocalSource& source) {
  SendPlan plan;
  const auto family = static_cast<const sockaddr*>(to)->sa_family == AF_INET
                          ? net::SocketFamily::kIPv4
                          : net::SocketFamily::kIPv6;
  void* name = const_cast<void*>(to);
  bool plain_once = false;  // the next message goes without segmentation
  while (!datagrams.empty()) {
    const bool segment = !plain_once && offloads.segmentation.load(std::memory_order_relaxed);
    const size_t taken = plan.Build(datagrams, name, to_len, segment, source, family);
    const int sent = ::sendmmsg(use.Fd(), plan.msgs.data(), unsigned(plan.count), MSG_DONTWAIT);
    if (sent > 0) {
      datagrams = datagrams.subspan(sent == int(plan.count) ? taken : plan.DatagramsIn(size_t(sent)));
      plain_once = false;
      continue;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) {
      if (!use.Wait(POLLOUT)) return base::Fail(base::Error(ErrNetClosed));
      continue;
    }
    if (segment && plan.msgs[0].msg_hdr.msg_iovlen > 1 && SegmentationRefused(err)) {
      if (SegmentationUnavailable(err)) offloads.segmentation = false;
      plain_once = true;
      continue;
    }
    return base::Fail(base::ErrnoError(fmt::format("{}: send to {}", area, dst.String()), err));
  }
  return {};
}

struct DatagramReader::Batch {
  std::array<mmsghdr, kPlainReadBatch> msgs;
  std::array<iovec, kPlainReadBatch> iovs;
  std::array<sockaddr_storage, kPlainReadBatch> from;
  std::array<ControlBuffer, kPlainReadBatch> control;
  // Coalesced reads land here; allocated at the first such read.
  std::vector<uint8_t> space;
  // What the last coalesced read holds and how far it was handed out.
  size_t messages = 0;
  size_t next_message = 0;
  size_t next_at = 0;
  std::array<size_t, kReadMessages> segment_size{};
  std::array<net::AddrPort, kReadMessages> source;
  std::array<LocalSource, kReadMessages> local;

  void Prepare(size_t i, void* data, size_t size) {
    iovs[i] = {data, size};
    std::memset(&msgs[i], 0, sizeof msgs[i]);
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &from[i];
    msgs[i].msg_hdr.msg_namelen = sizeof from[i];
    msgs[i].msg_hdr.msg_control = control[i].data();
    msgs[i].msg_hdr.msg_controllen = kControlSpace;
  }

  // What the control messages of message i say: its segment size (0 when not coalesced)
  // and the local address it arrived at.
  size_t ReadControl(size_t i, LocalSource& arrived) {
    size_t segment = 0;
    arrived = {};
    for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c != nullptr;
         c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int seg = 0;
        std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
        segment = size_t(std::max(seg, 0));
      } else {
        ReadSourceControl(*c, arrived);
      }
    }
    return segment;
  }

  // Hands out datagrams of the held coalesced read; returns how many.
  size_t Drain(std::span<const std::span<uint8_t>> packets, std::span<ReceivedDatagram> out) {
    size_t n = 0;
    while (n < packets.size() && next_message < messages) {
      const size_t len = msgs[next_message].msg_len;
      const size_t seg = segment_size[next_message] == 0 ? len : segment_size[next_message];
      const size_t size = std::min(seg, len - next_at);
      const uint8_t* data = space.data() + next_message * kReadBufferSize + next_at;
      const size_t copy = std::min(size, packets[n].size());
      std::memcpy(packets[n].data(), data, copy);
      out[n] = {copy == size ? size : 0, source[next_message], local[next_message]};
      ++n;
      next_at += size;
      if (next_at >= len) {
        ++next_message;
        next_at = 0;
      }
    }
    return n;
  }
};

DatagramReader::DatagramReader() : batch_(std::make_unique<Batch>()) {}
DatagramReader::~DatagramReader() = default;

base::Result<size_t> DatagramReader::Read(const base::ClosableFd::Use& use,
                                          const UdpOffloads& offloads,
                                          std::span<const std::span<uint8_t>> packets,
                                          std::span<ReceivedDatagram> out, std::string_view area) {
  Batch& b = *batch_;
  const size_t cap = std::min({packets.size(), out.size(), kPlainReadBatch});
  if (cap == 0) return size_t(0);
  for (;;) {
    if (const size_t n = b.Drain(packets.first(cap), out); n > 0) return n;
    const bool coalesced = offloads.coalescing.load(std::memory_order_relaxed);
    size_t want = cap;
    if (coalesced) {
      if (b.space.empty()) b.space.resize(kReadMessages * kReadBufferSize);
      want = kReadMessages;
      for (size_t i = 0; i < want; ++i) {
        b.Prepare(i, b.space.data() + i * kReadBufferSize, kReadBufferSize);
      }
    } else {
      for (size_t i = 0; i < want; ++i) b.Prepare(i, packets[i].data(), packets[i].size());
    }
    const int got = ::recvmmsg(use.Fd(), b.msgs.data(), unsigned(want), MSG_DONTWAIT, nullptr);
    if (got > 0) {
      if (!coalesced) {
        for (int i = 0; i < got; ++i) {
          const bool cut = (b.msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
          out[i] = {cut ? 0 : b.msgs[i].msg_len, net::FromSockAddr(&b.from[i])};
          b.ReadControl(size_t(i), out[i].local);
        }
        return size_t(got);
      }
      for (int i = 0; i < got; ++i) {
        b.source[i] = net::FromSockAddr(&b.from[i]);
        if ((b.msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) b.msgs[i].msg_len = 0;
        b.segment_size[i] = b.ReadControl(size_t(i), b.local[i]);
      }
      b.messages = size_t(got);
      b.next_message = 0;
      b.next_at = 0;
      continue;
    }
    const int err = errno;
    if (err == EINTR) continue;
    // Errors such as ICMP unreachable reports say nothing about the next datagram.
    if (err == ECONNREFUSED || err == EHOSTUNREACH || err == ENETUNREACH) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return base::Fail(base::ErrnoError(fmt::format("{}: receive", area), err));
    if (!use.Wait(POLLIN)) return base::Fail(base::Error(ErrNetClosed));
  }
}

}  // namespace tarn::wireguard
