// The netsh command forms that the Linux stand-in carries out, read from a netsh argument
// list with netsh's own rules: the command words and the tag names are case-insensitive, a
// tag may be shortened to any unique prefix ("addr=" for "address="), and a value without a
// tag fills the next tag in the command's order. Plain values; no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "internal/base/error.h"
#include "internal/netcfg/netcfg.h"

namespace tarn::netcfg {

// interface ipv4 set address name= source=static address= mask= gateway=none
struct SetAddressForm {
  std::string iface;  // a name or an index, as given
  net::Prefix addr;  // IPv4
};

// interface ipv4 set subinterface <interface> mtu= store=active
struct SetMTUForm {
  std::string iface;
  int mtu = 0;
};

// interface ipv4 set interface <interface> metric=
struct SetMetricForm {
  std::string iface;
  int metric = 0;
};

// interface ipv4 set dnsservers name= source=static address=<server>|none
struct SetDNSForm {
  std::string iface;
  std::optional<net::Addr> server;  // unset: none
};

// interface ipv4 add dnsservers name= address= index=
struct AddDNSForm {
  std::string iface;
  net::Addr server;
  int index = 0;  // 1-based; 0 means at the end
};

// interface ipv4|ipv6 add|delete route <prefix> interface= [nexthop=] [metric=] store=active
struct RouteForm {
  bool add = true;
  bool ipv6 = false;
  std::string prefix;  // validated, as given
  std::string iface;
  std::optional<net::Addr> nexthop;
  std::optional<int> metric;
};

struct PortRange {
  uint16_t first = 0;
  uint16_t last = 0;
};

// One address, a prefix (len set) or a range (last set).
struct AddressMatch {
  net::Addr first;
  std::optional<int> len;
  std::optional<net::Addr> last;
};

struct FirewallRule {
  std::string name;
  bool inbound = true;
  bool allow = true;
  // "tcp", "udp", "icmp", "ipv6-icmp" or a protocol number; empty means any.
  std::string protocol;
  std::vector<PortRange> local_ports;  // empty means any
  std::vector<PortRange> remote_ports;
  std::vector<AddressMatch> local_ips;  // empty means any
  std::vector<AddressMatch> remote_ips;
};

// advfirewall firewall add rule name= dir= action= [protocol= localport= remoteport=
// localip= remoteip= enable=yes profile= description=]
struct AddRuleForm {
  FirewallRule rule;
};

// advfirewall firewall delete rule name=
struct DeleteRuleForm {
  std::string name;
};

using NetshForm = std::variant<SetAddressForm, SetMTUForm, SetMetricForm, SetDNSForm, AddDNSForm,
                               RouteForm, AddRuleForm, DeleteRuleForm>;

// The form of a command; otherwise the message netsh answers it with.
base::Result<NetshForm> ParseNetshForm(const std::vector<std::string>& args);

}  // namespace tarn::netcfg
