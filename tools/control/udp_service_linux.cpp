/*
 * Receives and sends datagrams with recvmsg and sendmsg, whose control messages carry the local
 * address beside the data. ReadAll learns from them which address a datagram was sent to and hands
 * it to the handler, which can pass it back to Send as the source of the answer.
 */
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "internal/net/udp_socket.h"
#include "tools/control/udp_service.h"

namespace tarn::controlserver {
namespace {

using net::Addr;

// Datagrams read per wake-up before the socket waits again, so one busy service cannot hold
// a server thread for long.
constexpr int kReadsPerWake = 256;

}  // namespace

// Reads until the socket is empty or the limit per wake-up is reached; what is left stays queued
// in the socket for the next wait.
void UdpService::ReadAll() {
  const int fd = socket_.native_handle();
  for (int i = 0; i < kReadsPerWake; ++i) {
    net::SockAddr from;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo))];
    iovec iov{buf_.data(), buf_.size()};
    // Built anew each round, because recvmsg overwrites the name and control lengths with what it
    // received.
    msghdr msg{};
    msg.msg_name = from.Data();
    msg.msg_namelen = net::SockAddr::kCapacity;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    // Only a negative result ends the reading: 0 is an empty datagram and goes to the handler like
    // others.
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // drained (or an error report that concerns no datagram)
    }
    // The data lies in buf_, which the next read overwrites, so a handler must copy what it keeps.
    // The bound address stands in for local if no packet information came.
    UdpDatagram d{.data = std::span(buf_.data(), size_t(n)), .from = net::FromSockAddr(from),
                  .local = bound_};
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        d.local = AddrPort(Addr::FromBytes({reinterpret_cast<uint8_t*>(&info.ipi_addr), 4}),
                           bound_.Port());
      } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
        in6_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        d.local = AddrPort(
            Addr::FromBytes({reinterpret_cast<uint8_t*>(&info.ipi6_addr), 16}).Unmap(),
            bound_.Port());
      }
    }
    handler_(*this, d);
  }
}

// The address family follows the socket, not the destination. A destination that cannot be
// expressed in it is dropped without a report.
void UdpService::Send(const AddrPort& from, const AddrPort& to, std::span<const uint8_t> data) {
  const auto family = bound_.Addr().Is4() ? net::SocketFamily::kIPv4 : net::SocketFamily::kIPv6;
  auto dest = net::ToSockAddr(to, family);
  if (!dest) return;
  // iovec has no const form; sendmsg only reads the data.
  iovec iov{const_cast<uint8_t*>(data.data()), data.size()};
  msghdr msg{};
  msg.msg_name = dest->Data();
  msg.msg_namelen = dest->Size();
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // The source address goes with the datagram, so the kernel does not pick another one of
  // this host's addresses.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
  // Attaches the one control message. The length must be set before CMSG_FIRSTHDR, which returns
  // null when the buffer seems too short for a header.
  auto put = [&](int level, int type, const void* info, size_t size) {
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(size);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = level;
    c->cmsg_type = type;
    c->cmsg_len = CMSG_LEN(size);
    std::memcpy(CMSG_DATA(c), info, size);
  };
  const Addr src = from.Addr().Unmap();
  // Without a definite source no control message is attached and the kernel chooses the address.
  if (src.IsValid() && !src.IsUnspecified()) {
    if (family == net::SocketFamily::kIPv4 && src.Is4()) {
      in_pktinfo info{};
      // When sending, the source goes in ipi_spec_dst, whereas ReadAll takes the destination from
      // ipi_addr. The interface index stays 0, which leaves the interface to routing.
      std::memcpy(&info.ipi_spec_dst, src.Bytes().data(), 4);
      put(IPPROTO_IP, IP_PKTINFO, &info, sizeof info);
    } else if (family == net::SocketFamily::kIPv6) {
      const auto local = net::ToSockAddr(AddrPort(src, 0), family);  // IPv4 as IPv4-mapped
      in6_pktinfo info{};
      info.ipi6_addr = static_cast<const sockaddr_in6*>(local->Data())->sin6_addr;
      put(IPPROTO_IPV6, IPV6_PKTINFO, &info, sizeof info);
    }
  }
  (void)::sendmsg(socket_.native_handle(), &msg, MSG_DONTWAIT);
}

}  // namespace tarn::controlserver
