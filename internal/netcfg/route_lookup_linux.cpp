// The kernel's route lookup over rtnetlink (RTM_GETROUTE), the same answer `ip route get`
// prints: the outgoing interface and, when the route has one, its gateway.
#include "internal/netcfg/route_lookup.h"

#include <linux/netlink.h>
#include <net/if.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>

#include "internal/base/netlink.h"

namespace tarn::netcfg {
namespace {

// An IPv4 gateway, also when given as an IPv4-mapped IPv6 next hop.
std::optional<net::Addr> GatewayOf(const rtattr* attr) {
  const auto* data = static_cast<const uint8_t*>(RTA_DATA(attr));
  const size_t len = RTA_PAYLOAD(attr);
  if (attr->rta_type == RTA_GATEWAY && len == 4) return net::Addr::FromBytes({data, 4});
  // RTA_VIA carries a 2-byte family followed by the address, so 6 bytes make an IPv4 next hop and
  // 18 an IPv6 one. A family and length that disagree give no gateway.
  if (attr->rta_type == RTA_VIA && len >= sizeof(rtvia)) {
    rtvia via;
    std::memcpy(&via, data, sizeof(via));
    const uint8_t* a = data + sizeof(rtvia);
    const size_t alen = len - sizeof(rtvia);
    if (via.rtvia_family == AF_INET && alen == 4) return net::Addr::FromBytes({a, 4});
    if (via.rtvia_family == AF_INET6 && alen == 16) {
      const net::Addr v4 = net::Addr::FromBytes({a, 16}).Unmap();
      if (v4.Is4()) return v4;
    }
  }
  return std::nullopt;
}
// Reads the interface and gateway out of one route message for both lookups. The first attribute
// that yields a gateway wins, and a route without one, such as a directly connected network,
// leaves it empty.
Route RouteOf(const nlmsghdr* msg) {
  Route route;
  const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(msg));
  // Must be a signed variable of its own: RTA_NEXT subtracts each attribute from it and RTA_OK
  // stops the walk when too little is left.
  int len = static_cast<int>(RTM_PAYLOAD(msg));
  for (const rtattr* attr = RTM_RTA(rt); RTA_OK(attr, len); attr = RTA_NEXT(attr, len)) {
    if (attr->rta_type == RTA_OIF && RTA_PAYLOAD(attr) == sizeof(uint32_t)) {
      std::memcpy(&route.if_index, RTA_DATA(attr), sizeof(uint32_t));
    } else if (!route.gateway) {
      route.gateway = GatewayOf(attr);
    }
  }
  return route;
}

// Asks for the route to a single host (/32). `addr` must be IPv4, since exactly four of its bytes
// are copied into the request.
base::Result<Route> AskKernel(const net::Addr& addr) {
  struct {
    nlmsghdr header;
    rtmsg route;
    rtattr dst_attr;
    std::array<uint8_t, 4> dst;
  } req{};
  req.header.nlmsg_len = sizeof(req);
  req.header.nlmsg_type = RTM_GETROUTE;
  req.header.nlmsg_flags = NLM_F_REQUEST;
  req.route.rtm_family = AF_INET;
  req.route.rtm_dst_len = 32;
  req.dst_attr.rta_type = RTA_DST;
  req.dst_attr.rta_len = RTA_LENGTH(sizeof(req.dst));
  std::memcpy(req.dst.data(), addr.Bytes().data(), req.dst.size());
  // The struct is sent as it lies in memory, so padding would shift the attribute: 16 bytes of
  // header, 12 of rtmsg and 8 of attribute must make exactly 36.
  static_assert(sizeof(req) == NLMSG_LENGTH(sizeof(rtmsg)) + RTA_LENGTH(4));

  Route route;
  auto asked = base::NetlinkAsk(NETLINK_ROUTE, {reinterpret_cast<uint8_t*>(&req), sizeof(req)},
                                [&](const nlmsghdr& msg) {
                                  // A message of another type is passed over, so only a route
                                  // message can fill `route`.
                                  if (msg.nlmsg_type != RTM_NEWROUTE) return false;
                                  route = RouteOf(&msg);
                                  return true;
                                });
  if (!asked) return base::Fail(asked.error());
  return route;
}

// A route of the dump that can be a default route: unicast, in the main table, to 0.0.0.0/0.
struct DefaultCandidate {
  Route route;
  // Stays 0 when the message has no RTA_PRIORITY, which is how the kernel reports a metric of 0,
  // the most preferred.
  uint32_t metric = 0;
};

// Sorts out one message of the dump: the fixed header rules out most routes cheaply, then the
// attributes supply the table and metric. Anything that cannot be a candidate gives nullopt.
std::optional<DefaultCandidate> DefaultOf(const nlmsghdr& msg) {
  if (msg.nlmsg_type != RTM_NEWROUTE) return std::nullopt;
  const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(&msg));
  if (rt->rtm_family != AF_INET || rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST) {
    return std::nullopt;
  }
  // The header's table field has only 8 bits. A table such as 1000 does not fit there and comes in
  // RTA_TABLE, which therefore overrides this value, and the table is compared only after the
  // loop.
  uint32_t table = rt->rtm_table;
  DefaultCandidate c{.route = RouteOf(&msg)};
  int len = static_cast<int>(RTM_PAYLOAD(&msg));
  for (const rtattr* attr = RTM_RTA(rt); RTA_OK(attr, len); attr = RTA_NEXT(attr, len)) {
    if (RTA_PAYLOAD(attr) != sizeof(uint32_t)) continue;
    if (attr->rta_type == RTA_TABLE) std::memcpy(&table, RTA_DATA(attr), sizeof(uint32_t));
    if (attr->rta_type == RTA_PRIORITY) std::memcpy(&c.metric, RTA_DATA(attr), sizeof(uint32_t));
  }
  // Interface 0 means the message named none at its top level, as with a multipath route, whose
  // interfaces are nested in RTA_MULTIPATH.
  if (table != RT_TABLE_MAIN || c.route.if_index == 0) return std::nullopt;
  return c;
}

}  // namespace

base::Result<Route> LookupDefaultRoute() {
  struct {
    nlmsghdr header;
    rtmsg route;
  } req{};
  req.header.nlmsg_len = sizeof(req);
  req.header.nlmsg_type = RTM_GETROUTE;
  // NLM_F_DUMP requests the whole list of IPv4 routes instead of one answer, so the choice by
  // table, prefix and metric is made here.
  req.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.route.rtm_family = AF_INET;
  std::optional<DefaultCandidate> best;
  auto asked = base::NetlinkAsk(NETLINK_ROUTE, {reinterpret_cast<uint8_t*>(&req), sizeof(req)},
                                [&](const nlmsghdr& msg) {
                                  // Only the end marker finishes the dump. Each route returns
                                  // false, even a good candidate, because a later one may have a
                                  // lower metric.
                                  if (msg.nlmsg_type == NLMSG_DONE) return true;
                                  auto c = DefaultOf(msg);
                                  // Strictly lower, so the first of equals stays: with metrics
                                  // 600, 100, 100 the second route is the result.
                                  if (c && (!best || c->metric < best->metric)) best = c;
                                  return false;
                                });
  if (!asked) return base::Fail(base::Errorf("find the default route: {}", asked.error()));
  if (!best) return base::Fail(base::Error("this PC has no default route"));
  return best->route;
}

// Adds the address to AskKernel's bare cause, so a caller can report the error as it is.
base::Result<Route> LookupRoute(const net::Addr& addr) {
  auto route = AskKernel(addr);
  if (!route) {
    return base::Fail(base::Errorf("find the route to {}: {}", addr.String(), route.error()));
  }
  return route;
}

std::optional<uint32_t> InterfaceIndex(std::string_view name) {
  const std::string text(name);
  // if_nametoindex needs a terminated string, hence the copy of the view, and returns 0 on
  // failure, which an empty name is given without asking.
  const unsigned index = text.empty() ? 0 : ::if_nametoindex(text.c_str());
  if (index == 0) return std::nullopt;
  return index;
}

}  // namespace tarn::netcfg
