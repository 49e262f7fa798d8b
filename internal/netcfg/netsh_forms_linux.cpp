#include "internal/netcfg/netsh_forms.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <charconv>
#include <functional>
#include <initializer_list>
#include <map>
#include <span>
#include <string_view>

#include <fmt/format.h>
#include <boost/asio/ip/network_v6.hpp>

namespace tarn::netcfg {
namespace {

using base::Error;
using base::Fail;
using base::Result;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool sameNoCase(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

Error missing(std::string_view tag) {
  return Error(fmt::format("One or more essential parameters were not entered: {}.", tag));
}
Error incorrect(std::string_view tag, std::string_view value) {
  return Error(fmt::format("The parameter is incorrect: {}={}.", tag, value));
}
Error unsupported(std::string_view tag, std::string_view value) {
  return Error(fmt::format("{}={} is not supported on this system.", tag, value));
}

// The tagged values of one command, each under its full tag name.
class Params {
 public:
  bool Has(std::string_view tag) const { return values_.contains(std::string(tag)); }
  std::optional<std::string> Get(std::string_view tag) const {
    auto it = values_.find(std::string(tag));
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  Result<std::string> Require(std::string_view tag) const {
    auto v = Get(tag);
    if (!v || v->empty()) return Fail(missing(tag));
    return *v;
  }
  void Set(std::string_view tag, std::string value) {
    values_[std::string(tag)] = std::move(value);
  }
  // Refuses a tag that netsh knows for the command but this system cannot carry out.
  Result<void> Only(std::initializer_list<std::string_view> supported) const {
    for (const auto& [tag, value] : values_) {
      if (std::find(supported.begin(), supported.end(), tag) == supported.end()) {
        return Fail(unsupported(tag, value));
      }
    }
    return {};
  }

 private:
  std::map<std::string, std::string> values_;
};

using Builder = std::function<Result<NetshForm>(const Params&)>;

struct CommandSyntax {
  std::array<std::string_view, 4> words;
  // Every tag netsh knows for the command, in its order for values given without a tag.
  std::vector<std::string_view> tags;
  Builder build;
};

// The full tag that `key` names: itself, or the one tag it is a prefix of.
std::optional<std::string_view> matchTag(const std::vector<std::string_view>& tags,
                                         std::string_view key) {
  const std::string k = lower(key);
  if (k.empty()) return std::nullopt;
  std::optional<std::string_view> found;
  for (std::string_view tag : tags) {
    if (tag == k) return tag;
    if (tag.starts_with(k)) {
      if (found) return std::nullopt;  // ambiguous
      found = tag;
    }
  }
  return found;
}

Result<Params> readParams(const CommandSyntax& syntax, std::span<const std::string> tokens) {
  Params params;
  size_t next = 0;
  for (const std::string& token : tokens) {
    const size_t eq = token.find('=');
    if (eq != std::string::npos) {
      if (auto tag = matchTag(syntax.tags, std::string_view(token).substr(0, eq))) {
        if (params.Has(*tag)) return Fail(incorrect(*tag, token.substr(eq + 1)));
        params.Set(*tag, token.substr(eq + 1));
        continue;
      }
    }
    while (next < syntax.tags.size() && params.Has(syntax.tags[next])) ++next;
    if (next == syntax.tags.size()) {
      return Fail(Error(fmt::format("The parameter is incorrect: {}.", token)));
    }
    params.Set(syntax.tags[next++], token);
  }
  return params;
}

Result<int> intValue(const Params& p, std::string_view tag, int min, int max) {
  auto text = p.Require(tag);
  if (!text) return Fail(text.error());
  int value = 0;
  const char* end = text->data() + text->size();
  auto [ptr, ec] = std::from_chars(text->data(), end, value);
  if (ec != std::errc() || ptr != end || value < min || value > max) {
    return Fail(incorrect(tag, *text));
  }
  return value;
}

Result<IPAddress> addressValue(std::string_view tag, const std::string& text) {
  boost::system::error_code ec;
  IPAddress addr = boost::asio::ip::make_address(text, ec);
  if (ec) return Fail(incorrect(tag, text));
  return addr;
}

// An optional tag whose value must be one of a few words; returns the value in lower case.
Result<std::string> choice(const Params& p, std::string_view tag,
                           std::initializer_list<std::string_view> allowed,
                           std::string_view fallback) {
  auto value = p.Get(tag);
  if (!value) return std::string(fallback);
  const std::string v = lower(*value);
  if (std::find(allowed.begin(), allowed.end(), v) == allowed.end()) {
    return Fail(incorrect(tag, *value));
  }
  return v;
}

// Changes are never kept across a restart here, so only store=active can be honoured.
Result<void> activeStore(const Params& p) {
  auto store = choice(p, "store", {"active", "persistent"}, "active");
  if (!store) return Fail(store.error());
  if (*store != "active") return Fail(unsupported("store", *p.Get("store")));
  return {};
}

Result<void> staticSource(const Params& p) {
  auto source = p.Require("source");
  if (!source) return Fail(source.error());
  if (!sameNoCase(*source, "static")) return Fail(unsupported("source", *source));
  return {};
}

Result<int> maskBits(const std::string& text) {
  boost::system::error_code ec;
  const auto mask = boost::asio::ip::make_address_v4(text, ec);
  if (ec) return Fail(incorrect("mask", text));
  const uint32_t m = mask.to_uint();
  if (~m & (~m + 1)) return Fail(incorrect("mask", text));  // bits not contiguous
  return std::popcount(m);
}

Result<NetshForm> buildSetAddress(const Params& p) {
  if (auto r = p.Only({"name", "source", "address", "mask", "gateway"}); !r) return Fail(r.error());
  auto name = p.Require("name");
  if (!name) return Fail(name.error());
  if (auto r = staticSource(p); !r) return Fail(r.error());
  auto addr_text = p.Require("address");
  auto mask_text = p.Require("mask");
  if (!addr_text) return Fail(addr_text.error());
  if (!mask_text) return Fail(mask_text.error());
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address_v4(*addr_text, ec);
  if (ec) return Fail(incorrect("address", *addr_text));
  auto bits = maskBits(*mask_text);
  if (!bits) return Fail(bits.error());
  if (auto gw = p.Get("gateway"); gw && !sameNoCase(*gw, "none")) {
    return Fail(unsupported("gateway", *gw));
  }
  return SetAddressForm{*name, IPv4Prefix(addr, static_cast<unsigned short>(*bits))};
}

Result<NetshForm> buildSetMTU(const Params& p) {
  if (auto r = p.Only({"interface", "mtu", "store"}); !r) return Fail(r.error());
  auto iface = p.Require("interface");
  if (!iface) return Fail(iface.error());
  auto mtu = intValue(p, "mtu", 68, 65535);
  if (!mtu) return Fail(mtu.error());
  if (auto r = activeStore(p); !r) return Fail(r.error());
  return SetMTUForm{*iface, *mtu};
}

Result<NetshForm> buildSetMetric(const Params& p) {
  if (auto r = p.Only({"interface", "metric"}); !r) return Fail(r.error());
  auto iface = p.Require("interface");
  if (!iface) return Fail(iface.error());
  auto metric = intValue(p, "metric", 0, 9999);
  if (!metric) return Fail(metric.error());
  return SetMetricForm{*iface, *metric};
}

Result<void> validateChoice(const Params& p) {
  if (auto r = choice(p, "validate", {"yes", "no"}, "no"); !r) return Fail(r.error());
  return {};
}

Result<NetshForm> buildSetDNS(const Params& p) {
  if (auto r = p.Only({"name", "source", "address", "register", "validate"}); !r) {
    return Fail(r.error());
  }
  auto name = p.Require("name");
  if (!name) return Fail(name.error());
  if (auto r = staticSource(p); !r) return Fail(r.error());
  if (auto r = choice(p, "register", {"none", "primary", "both"}, "primary"); !r) {
    return Fail(r.error());
  }
  if (auto r = validateChoice(p); !r) return Fail(r.error());
  auto addr_text = p.Require("address");
  if (!addr_text) return Fail(addr_text.error());
  if (sameNoCase(*addr_text, "none")) return SetDNSForm{*name, std::nullopt};
  auto addr = addressValue("address", *addr_text);
  if (!addr) return Fail(addr.error());
  return SetDNSForm{*name, *addr};
}

Result<NetshForm> buildAddDNS(const Params& p) {
  if (auto r = p.Only({"name", "address", "index", "validate"}); !r) return Fail(r.error());
  auto name = p.Require("name");
  if (!name) return Fail(name.error());
  if (auto r = validateChoice(p); !r) return Fail(r.error());
  auto addr_text = p.Require("address");
  if (!addr_text) return Fail(addr_text.error());
  auto addr = addressValue("address", *addr_text);
  if (!addr) return Fail(addr.error());
  int index = 0;
  if (p.Has("index")) {
    auto i = intValue(p, "index", 1, 1 << 16);
    if (!i) return Fail(i.error());
    index = *i;
  }
  return AddDNSForm{*name, *addr, index};
}

// A prefix of the family with no bits set beyond its length.
Result<void> checkPrefix(const std::string& text, bool ipv6) {
  boost::system::error_code ec;
  bool canonical = false;
  if (ipv6) {
    const auto net = boost::asio::ip::make_network_v6(text, ec);
    canonical = !ec && net == net.canonical();
  } else {
    const auto net = boost::asio::ip::make_network_v4(text, ec);
    canonical = !ec && net == net.canonical();
  }
  if (!canonical) return Fail(incorrect("prefix", text));
  return {};
}

Result<NetshForm> buildRoute(const Params& p, bool add, bool ipv6) {
  auto only = add ? p.Only({"prefix", "interface", "nexthop", "metric", "store"})
                  : p.Only({"prefix", "interface", "nexthop", "store"});
  if (!only) return Fail(only.error());
  RouteForm form{.add = add, .ipv6 = ipv6};
  auto prefix = p.Require("prefix");
  if (!prefix) return Fail(prefix.error());
  if (auto r = checkPrefix(*prefix, ipv6); !r) return Fail(r.error());
  form.prefix = *prefix;
  auto iface = p.Require("interface");
  if (!iface) return Fail(iface.error());
  form.iface = *iface;
  if (auto hop = p.Get("nexthop")) {
    auto addr = addressValue("nexthop", *hop);
    if (!addr || addr->is_v6() != ipv6) return Fail(incorrect("nexthop", *hop));
    form.nexthop = *addr;
  }
  if (p.Has("metric")) {
    auto metric = intValue(p, "metric", 0, 9999);
    if (!metric) return Fail(metric.error());
    form.metric = *metric;
  }
  if (auto r = activeStore(p); !r) return Fail(r.error());
  return form;
}

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> items;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t comma = std::min(text.find(',', start), text.size());
    items.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return items;
}

Result<uint16_t> portNumber(std::string_view tag, std::string_view text, std::string_view whole) {
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size() || value < 1 || value > 65535) {
    return Fail(incorrect(tag, whole));
  }
  return static_cast<uint16_t>(value);
}

// "any", or a comma list of ports and port ranges ("445", "8000-8100").
Result<std::vector<PortRange>> portList(const Params& p, std::string_view tag) {
  auto text = p.Get(tag);
  if (!text || sameNoCase(*text, "any")) return std::vector<PortRange>{};
  std::vector<PortRange> ports;
  for (const std::string& item : splitList(*text)) {
    const size_t dash = item.find('-');
    auto first = portNumber(tag, std::string_view(item).substr(0, dash), *text);
    if (!first) return Fail(first.error());
    PortRange range{*first, *first};
    if (dash != std::string::npos) {
      auto last = portNumber(tag, std::string_view(item).substr(dash + 1), *text);
      if (!last || *last < *first) return Fail(incorrect(tag, *text));
      range.last = *last;
    }
    ports.push_back(range);
  }
  return ports;
}

// "any", or a comma list of addresses, prefixes ("100.64.0.0/10") and ranges ("a-b"), all
// of one family.
Result<std::vector<AddressMatch>> addressList(const Params& p, std::string_view tag) {
  auto text = p.Get(tag);
  if (!text || sameNoCase(*text, "any")) return std::vector<AddressMatch>{};
  std::vector<AddressMatch> list;
  for (const std::string& item : splitList(*text)) {
    AddressMatch match;
    const size_t slash = item.find('/');
    const size_t dash = item.find('-');
    auto first = addressValue(tag, item.substr(0, std::min(slash, dash)));
    if (!first) return Fail(incorrect(tag, *text));
    match.first = *first;
    if (slash != std::string::npos) {
      if (!checkPrefix(item, first->is_v6())) return Fail(incorrect(tag, *text));
      match.len = std::stoi(item.substr(slash + 1));
    } else if (dash != std::string::npos) {
      auto last = addressValue(tag, item.substr(dash + 1));
      if (!last || last->is_v6() != first->is_v6() || *last < *first) {
        return Fail(incorrect(tag, *text));
      }
      match.last = *last;
    }
    if (!list.empty() && list.front().first.is_v6() != first->is_v6()) {
      return Fail(incorrect(tag, *text));
    }
    list.push_back(match);
  }
  return list;
}

Result<std::string> protocolValue(const Params& p) {
  auto text = p.Get("protocol");
  if (!text) return std::string();
  const std::string v = lower(*text);
  if (v == "any") return std::string();
  if (v == "tcp" || v == "udp") return v;
  if (v == "icmpv4") return std::string("icmp");
  if (v == "icmpv6") return std::string("ipv6-icmp");
  auto number = intValue(p, "protocol", 0, 255);
  if (!number) return Fail(number.error());
  return std::to_string(*number);
}

Result<void> profileValue(const Params& p) {
  auto text = p.Get("profile");
  if (!text) return {};
  for (const std::string& item : splitList(lower(*text))) {
    if (item != "any" && item != "public" && item != "private" && item != "domain") {
      return Fail(incorrect("profile", *text));
    }
  }
  return {};
}

Result<NetshForm> buildAddRule(const Params& p) {
  if (auto r = p.Only({"name", "dir", "action", "description", "enable", "profile", "localip",
                       "remoteip", "localport", "remoteport", "protocol"});
      !r) {
    return Fail(r.error());
  }
  FirewallRule rule;
  auto name = p.Require("name");
  if (!name) return Fail(name.error());
  rule.name = *name;
  if (!p.Has("dir")) return Fail(missing("dir"));
  if (!p.Has("action")) return Fail(missing("action"));
  auto dir = choice(p, "dir", {"in", "out"}, "in");
  auto action = choice(p, "action", {"allow", "block", "bypass"}, "allow");
  auto enable = choice(p, "enable", {"yes", "no"}, "yes");
  if (!dir) return Fail(dir.error());
  if (!action) return Fail(action.error());
  if (!enable) return Fail(enable.error());
  if (*action == "bypass") return Fail(unsupported("action", *p.Get("action")));
  if (*enable == "no") return Fail(unsupported("enable", *p.Get("enable")));
  if (auto r = profileValue(p); !r) return Fail(r.error());
  rule.inbound = *dir == "in";
  rule.allow = *action == "allow";

  auto protocol = protocolValue(p);
  auto local_ports = portList(p, "localport");
  auto remote_ports = portList(p, "remoteport");
  auto local_ips = addressList(p, "localip");
  auto remote_ips = addressList(p, "remoteip");
  for (auto* r : {&local_ports, &remote_ports}) {
    if (!*r) return Fail(r->error());
  }
  for (auto* r : {&local_ips, &remote_ips}) {
    if (!*r) return Fail(r->error());
  }
  if (!protocol) return Fail(protocol.error());
  rule.protocol = *protocol;
  rule.local_ports = *local_ports;
  rule.remote_ports = *remote_ports;
  rule.local_ips = *local_ips;
  rule.remote_ips = *remote_ips;
  const bool has_ports = !rule.local_ports.empty() || !rule.remote_ports.empty();
  if (has_ports && rule.protocol != "tcp" && rule.protocol != "udp") {
    return Fail(Error("Ports can only be given for the protocols TCP and UDP."));
  }
  if (!rule.local_ips.empty() && !rule.remote_ips.empty() &&
      rule.local_ips.front().first.is_v6() != rule.remote_ips.front().first.is_v6()) {
    return Fail(incorrect("remoteip", *p.Get("remoteip")));
  }
  return AddRuleForm{std::move(rule)};
}

Result<NetshForm> buildDeleteRule(const Params& p) {
  if (auto r = p.Only({"name"}); !r) return Fail(r.error());
  auto name = p.Require("name");
  if (!name) return Fail(name.error());
  // netsh reads "all" as every rule; that sweep is not offered here.
  if (sameNoCase(*name, "all")) return Fail(unsupported("name", *name));
  return DeleteRuleForm{*name};
}

const std::vector<CommandSyntax>& commands() {
  static const std::vector<std::string_view> kRouteAddTags = {
      "prefix",        "interface",         "nexthop", "siteprefixlength", "metric", "publish",
      "validlifetime", "preferredlifetime", "store"};
  static const std::vector<std::string_view> kRouteDeleteTags = {"prefix", "interface", "nexthop",
                                                                 "store"};
  static const std::vector<CommandSyntax> kCommands = {
      {{"interface", "ipv4", "set", "address"},
       {"name", "source", "address", "mask", "gateway", "gwmetric", "type", "subinterface",
        "store"},
       buildSetAddress},
      {{"interface", "ipv4", "set", "subinterface"}, {"interface", "mtu", "store"}, buildSetMTU},
      {{"interface", "ipv4", "set", "interface"},
       {"interface", "forwarding", "advertise", "mtu", "metric", "siteprefixlength", "nud",
        "store"},
       buildSetMetric},
      {{"interface", "ipv4", "set", "dnsservers"},
       {"name", "source", "address", "register", "validate"},
       buildSetDNS},
      {{"interface", "ipv4", "add", "dnsservers"},
       {"name", "address", "index", "validate"},
       buildAddDNS},
      {{"interface", "ipv4", "add", "route"},
       kRouteAddTags,
       [](const Params& p) { return buildRoute(p, true, false); }},
      {{"interface", "ipv6", "add", "route"},
       kRouteAddTags,
       [](const Params& p) { return buildRoute(p, true, true); }},
      {{"interface", "ipv4", "delete", "route"},
       kRouteDeleteTags,
       [](const Params& p) { return buildRoute(p, false, false); }},
      {{"interface", "ipv6", "delete", "route"},
       kRouteDeleteTags,
       [](const Params& p) { return buildRoute(p, false, true); }},
      {{"advfirewall", "firewall", "add", "rule"},
       {"name", "dir", "action", "program", "service", "description", "enable", "profile",
        "localip", "remoteip", "localport", "remoteport", "protocol", "interfacetype",
        "rmtcomputergrp", "rmtusrgrp", "edge", "security"},
       buildAddRule},
      {{"advfirewall", "firewall", "delete", "rule"},
       {"name", "dir", "profile", "program", "service", "localip", "remoteip", "localport",
        "remoteport", "protocol"},
       buildDeleteRule},
  };
  return kCommands;
}

}  // namespace

base::Result<NetshForm> ParseNetshForm(const std::vector<std::string>& args) {
  for (const CommandSyntax& syntax : commands()) {
    if (args.size() < syntax.words.size()) continue;
    if (!std::equal(syntax.words.begin(), syntax.words.end(), args.begin(),
                    [](std::string_view w, const std::string& a) { return sameNoCase(w, a); })) {
      continue;
    }
    auto params = readParams(syntax, std::span(args).subspan(syntax.words.size()));
    if (!params) return Fail(params.error());
    return syntax.build(*params);
  }
  return Fail(Error(fmt::format("The following command was not found: {}.", fmt::join(args, " "))));
}

}  // namespace tarn::netcfg
