#include "internal/wireguard/udp_source.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace tarn::wireguard {
namespace {

static_assert(CMSG_SPACE(sizeof(in6_pktinfo)) <= kSourceControlSpace);
static_assert(CMSG_SPACE(sizeof(in_pktinfo)) <= kSourceControlSpace);

// An address that names this host as one of its own, so a reply can leave from it.
bool Answerable(const net::Addr& a) {
  if (!a.IsValid() || a.IsUnspecified()) return false;
  const auto b = a.Bytes();
  if (a.Is4()) return b[0] < 224 && !(b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255);
  return b[0] != 0xff;
}

bool LinkLocal6(const net::Addr& a) {
  return a.Is6() && a.Bytes()[0] == 0xfe && (a.Bytes()[1] & 0xc0) == 0x80;
}

void Put(cmsghdr* c, int level, int type, const void* data, size_t size) {
  c->cmsg_level = level;
  c->cmsg_type = type;
  c->cmsg_len = CMSG_LEN(size);
  std::memcpy(CMSG_DATA(c), data, size);
}

}  // namespace

bool ReadSourceControl(const cmsghdr& c, LocalSource& out) {
  net::Addr addr;
  uint32_t index = 0;
  if (c.cmsg_level == IPPROTO_IP && c.cmsg_type == IP_PKTINFO &&
      c.cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
    in_pktinfo info;
    std::memcpy(&info, CMSG_DATA(&c), sizeof info);
    // The address replies go out from: the one the datagram was sent to, or for a broadcast
    // the receiving interface's own.
    addr = net::Addr::FromBytes({reinterpret_cast<const uint8_t*>(&info.ipi_spec_dst), 4});
    index = uint32_t(info.ipi_ifindex);
  } else if (c.cmsg_level == IPPROTO_IPV6 && c.cmsg_type == IPV6_PKTINFO &&
             c.cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
    in6_pktinfo info;
    std::memcpy(&info, CMSG_DATA(&c), sizeof info);
    // IPv4 datagrams on an IPv6 socket come with their address IPv4-mapped.
    addr = net::Addr::FromBytes({reinterpret_cast<const uint8_t*>(&info.ipi6_addr), 16}).Unmap();
    index = info.ipi6_ifindex;
  } else {
    return false;
  }
  out = Answerable(addr) ? LocalSource{addr, index} : LocalSource{};
  return true;
}

size_t PutSourceControl(cmsghdr* c, const LocalSource& src, net::SocketFamily family) {
  if (!src.IsSet()) return 0;
  const uint32_t index = LinkLocal6(src.addr) ? src.interface_index : 0;
  if (family == net::SocketFamily::kIPv4) {
    if (!src.addr.Is4()) return 0;
    in_pktinfo info{};
    std::memcpy(&info.ipi_spec_dst, src.addr.Bytes().data(), 4);
    Put(c, IPPROTO_IP, IP_PKTINFO, &info, sizeof info);
    return CMSG_SPACE(sizeof info);
  }
  // An IPv6 socket takes IPv4 sources IPv4-mapped, like the addresses it sends to.
  in6_pktinfo info{};
  if (src.addr.Is4()) {
    info.ipi6_addr.s6_addr[10] = 0xff;
    info.ipi6_addr.s6_addr[11] = 0xff;
    std::memcpy(&info.ipi6_addr.s6_addr[12], src.addr.Bytes().data(), 4);
  } else {
    std::memcpy(&info.ipi6_addr, src.addr.Bytes().data(), 16);
  }
  info.ipi6_ifindex = index;
  Put(c, IPPROTO_IPV6, IPV6_PKTINFO, &info, sizeof info);
  return CMSG_SPACE(sizeof info);
}

bool SourceUnusable(int err) {
  // A source address that is no longer this host's is refused as unreachable (IPv4) or
  // invalid (IPv6), or as not available; a vanished interface as no such device.
  return err == EINVAL || err == EADDRNOTAVAIL || err == ENODEV || err == ENXIO ||
         err == ENETUNREACH;
}

}  // namespace tarn::wireguard
