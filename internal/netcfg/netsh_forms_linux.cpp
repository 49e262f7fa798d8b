/*
 * Turns a netsh argument list into one checked, typed form, or into the error text that answers
 * it. ParseNetshForm looks up the first four words in the table from Commands, ReadParams puts the
 * remaining tokens under full tag names, and the matched row's builder checks the values and fills
 * the form. Tags are filtered twice: the row's list decides which are recognised, then
 * Params::Only in the builder decides which of those can be carried out. Builders refuse what a
 * form cannot express, except for a few settings that they check and then drop. The table is the
 * one piece of shared state, and it does not change once built.
 */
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

namespace tarn::netcfg {
namespace {

using base::Error;
using base::Fail;
using base::Result;

std::string Lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values, which the bytes of a non-ASCII name can be
  // where char is signed; hence the cast through unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool SameNoCase(std::string_view a, std::string_view b) { return Lower(a) == Lower(b); }

Error Missing(std::string_view tag) {
  return Error(fmt::format("One or more essential parameters were not entered: {}.", tag));
}
Error Incorrect(std::string_view tag, std::string_view value) {
  return Error(fmt::format("The parameter is incorrect: {}={}.", tag, value));
}
// For values that netsh itself would take; Incorrect is for those that are malformed or out of
// range. Keep the two apart, as the message tells the caller which case it is.
Error Unsupported(std::string_view tag, std::string_view value) {
  return Error(fmt::format("{}={} is not supported on this system.", tag, value));
}

// The tagged values of one command, each under its full tag name.
class Params {
 public:
  // True also for a tag given with an empty value ("mask="). Get then returns an empty string, and
  // Require refuses it just as it refuses an absent tag.
  bool Has(std::string_view tag) const { return values_.contains(std::string(tag)); }
  std::optional<std::string> Get(std::string_view tag) const {
    auto it = values_.find(std::string(tag));
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  Result<std::string> Require(std::string_view tag) const {
    auto v = Get(tag);
    if (!v || v->empty()) return Fail(Missing(tag));
    return *v;
  }
  // Overwrites silently; ReadParams keeps duplicates out by checking Has before it sets a tag.
  void Set(std::string_view tag, std::string value) {
    values_[std::string(tag)] = std::move(value);
  }
  // Refuses a tag that netsh knows for the command but this system cannot carry out.
  Result<void> Only(std::initializer_list<std::string_view> supported) const {
    // The map is sorted, so with several unsupported tags the alphabetically first is reported,
    // whatever order they were typed in.
    for (const auto& [tag, value] : values_) {
      if (std::find(supported.begin(), supported.end(), tag) == supported.end()) {
        return Fail(Unsupported(tag, value));
      }
    }
    return {};
  }

 private:
  // Keys are the table's own lower-case spellings, not the user's, so builders can look tags up by
  // literal name.
  std::map<std::string, std::string> values_;
};

using Builder = std::function<Result<NetshForm>(const Params&)>;

// One row of the command table. Tags must be written in lower case, because MatchTag lowers only
// the user's key before comparing.
struct CommandSyntax {
  std::array<std::string_view, 4> words;
  // Every tag netsh knows for the command, in its order for values given without a tag.
  std::vector<std::string_view> tags;
  Builder build;
};

// The full tag that `key` names: itself, or the one tag it is a prefix of.
std::optional<std::string_view> MatchTag(const std::vector<std::string_view>& tags,
                                         std::string_view key) {
  const std::string k = Lower(key);
  // An empty key is a prefix of every tag. Stopping here makes a token such as "=x" count as a
  // value without a tag.
  if (k.empty()) return std::nullopt;
  std::optional<std::string_view> found;
  for (std::string_view tag : tags) {
    // The full name wins even when a longer tag starting with it was found earlier. Otherwise a
    // second candidate makes the key ambiguous: for a firewall rule "local" fits both localip and
    // localport, while "locali" names localip.
    if (tag == k) return tag;
    if (tag.starts_with(k)) {
      if (found) return std::nullopt;  // ambiguous
      found = tag;
    }
  }
  return found;
}

Result<Params> ReadParams(const CommandSyntax& syntax, std::span<const std::string> tokens) {
  Params params;
  size_t next = 0;
  for (const std::string& token : tokens) {
    const size_t eq = token.find('=');
    if (eq != std::string::npos) {
      // When the text before "=" names no tag, or more than one, the whole token falls through and
      // is taken as an untagged value. An interface called "x=1" can thus be given without its
      // tag.
      if (auto tag = MatchTag(syntax.tags, std::string_view(token).substr(0, eq))) {
        // Also catches a tag that an untagged value has already filled: "eth0 name=eth1" is
        // refused rather than letting the later value win.
        if (params.Has(*tag)) return Fail(Incorrect(*tag, token.substr(eq + 1)));
        params.Set(*tag, token.substr(eq + 1));
        continue;
      }
    }
    while (next < syntax.tags.size() && params.Has(syntax.tags[next])) ++next;
    // Every tag already has a value, so there is nothing left for this token to fill.
    if (next == syntax.tags.size()) {
      return Fail(Error(fmt::format("The parameter is incorrect: {}.", token)));
    }
    params.Set(syntax.tags[next++], token);
  }
  return params;
}

Result<int> IntValue(const Params& p, std::string_view tag, int min, int max) {
  auto text = p.Require(tag);
  if (!text) return Fail(text.error());
  int value = 0;
  const char* end = text->data() + text->size();
  auto [ptr, ec] = std::from_chars(text->data(), end, value);
  // from_chars stops at the first character that is not part of the number, so the ptr check is
  // what refuses "1400x". Overflow shows up in ec, and both bounds are inclusive.
  if (ec != std::errc() || ptr != end || value < min || value > max) {
    return Fail(Incorrect(tag, *text));
  }
  return value;
}

// Takes either address family; a caller that needs a particular one has to check it on the result.
Result<net::Addr> AddressValue(std::string_view tag, const std::string& text) {
  auto addr = net::ParseAddr(text);
  if (!addr) return Fail(Incorrect(tag, text));
  return *addr;
}

// An optional tag whose value must be one of a few words; returns the value in lower case.
Result<std::string> Choice(const Params& p, std::string_view tag,
                           std::initializer_list<std::string_view> allowed,
                           std::string_view fallback) {
  // The fallback applies only when the tag is absent. A tag given with an empty value is compared
  // like any other and refused, as no caller allows an empty word.
  auto value = p.Get(tag);
  if (!value) return std::string(fallback);
  const std::string v = Lower(*value);
  if (std::find(allowed.begin(), allowed.end(), v) == allowed.end()) {
    return Fail(Incorrect(tag, *value));
  }
  return v;
}

// Changes are never kept across a restart here, so only store=active can be honoured.
Result<void> ActiveStore(const Params& p) {
  auto store = Choice(p, "store", {"active", "persistent"}, "active");
  if (!store) return Fail(store.error());
  // "persistent" is among the allowed words so that it gets this message and not the one for a bad
  // value. Dereferencing Get is sound: the fallback is "active", so any other value must have been
  // given.
  if (*store != "active") return Fail(Unsupported("store", *p.Get("store")));
  return {};
}

// The source must be stated: leaving it out is an error and does not default to static.
Result<void> StaticSource(const Params& p) {
  auto source = p.Require("source");
  if (!source) return Fail(source.error());
  if (!SameNoCase(*source, "static")) return Fail(Unsupported("source", *source));
  return {};
}

Result<int> MaskBits(const std::string& text) {
  const auto mask = net::ParseAddr(text);
  if (!mask || !mask->Is4()) return Fail(Incorrect("mask", text));
  const auto b = mask->Bytes();
  const uint32_t m = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  if (~m & (~m + 1)) return Fail(Incorrect("mask", text));  // bits not contiguous
  return std::popcount(m);
}

Result<NetshForm> BuildSetAddress(const Params& p) {
  // Runs before the required tags are checked, so an unsupported tag is reported ahead of a
  // missing one. The other builders keep the same order.
  if (auto r = p.Only({"name", "source", "address", "mask", "gateway"}); !r) return Fail(r.error());
  auto name = p.Require("name");
  if (!name) return Fail(name.error());
  if (auto r = StaticSource(p); !r) return Fail(r.error());
  auto addr_text = p.Require("address");
  auto mask_text = p.Require("mask");
  if (!addr_text) return Fail(addr_text.error());
  if (!mask_text) return Fail(mask_text.error());
  const auto addr = net::ParseAddr(*addr_text);
  if (!addr || !addr->Is4()) return Fail(Incorrect("address", *addr_text));
  auto bits = MaskBits(*mask_text);
  if (!bits) return Fail(bits.error());
  // The form has no gateway field, so a real gateway is refused rather than dropped unnoticed.
  if (auto gw = p.Get("gateway"); gw && !SameNoCase(*gw, "none")) {
    return Fail(Unsupported("gateway", *gw));
  }
  // The address goes in with its host bits, unlike a route's prefix, which CheckPrefix requires to
  // have none.
  return SetAddressForm{*name, net::Prefix(*addr, *bits)};
}

Result<NetshForm> BuildSetMTU(const Params& p) {
  if (auto r = p.Only({"interface", "mtu", "store"}); !r) return Fail(r.error());
  auto iface = p.Require("interface");
  if (!iface) return Fail(iface.error());
  auto mtu = IntValue(p, "mtu", 68, 65535);
  if (!mtu) return Fail(mtu.error());
  if (auto r = ActiveStore(p); !r) return Fail(r.error());
  return SetMTUForm{*iface, *mtu};
}

Result<NetshForm> BuildSetMetric(const Params& p) {
  // Only these two tags pass, so even store=active is refused for this command. The metric also
  // needs its tag: a second untagged value lands on "forwarding", which is refused.
  if (auto r = p.Only({"interface", "metric"}); !r) return Fail(r.error());
  auto iface = p.Require("interface");
  if (!iface) return Fail(iface.error());
  auto metric = IntValue(p, "metric", 0, 9999);
  if (!metric) return Fail(metric.error());
  return SetMetricForm{*iface, *metric};
}

// Checks the word and drops it. Both answers are accepted, and neither changes the resulting form.
Result<void> ValidateChoice(const Params& p) {
  if (auto r = Choice(p, "validate", {"yes", "no"}, "no"); !r) return Fail(r.error());
  return {};
}

Result<NetshForm> BuildSetDNS(const Params& p) {
  if (auto r = p.Only({"name", "source", "address", "register", "validate"}); !r) {
    return Fail(r.error());
  }
  auto name = p.Require("name");
  if (!name) return Fail(name.error());
  if (auto r = StaticSource(p); !r) return Fail(r.error());
  // Like validate, register is checked for a known word but not carried into the form.
  if (auto r = Choice(p, "register", {"none", "primary", "both"}, "primary"); !r) {
    return Fail(r.error());
  }
  if (auto r = ValidateChoice(p); !r) return Fail(r.error());
  auto addr_text = p.Require("address");
  if (!addr_text) return Fail(addr_text.error());
  // Has to come before the address is parsed, since "none" is not an address.
  if (SameNoCase(*addr_text, "none")) return SetDNSForm{*name, std::nullopt};
  auto addr = AddressValue("address", *addr_text);
  if (!addr) return Fail(addr.error());
  return SetDNSForm{*name, *addr};
}

Result<NetshForm> BuildAddDNS(const Params& p) {
  if (auto r = p.Only({"name", "address", "index", "validate"}); !r) return Fail(r.error());
  auto name = p.Require("name");
  if (!name) return Fail(name.error());
  if (auto r = ValidateChoice(p); !r) return Fail(r.error());
  auto addr_text = p.Require("address");
  if (!addr_text) return Fail(addr_text.error());
  auto addr = AddressValue("address", *addr_text);
  if (!addr) return Fail(addr.error());
  int index = 0;
  if (p.Has("index")) {
    // The minimum of 1 keeps 0 free to mean that no index was given; an explicit index=0 is an
    // error.
    auto i = IntValue(p, "index", 1, 1 << 16);
    if (!i) return Fail(i.error());
    index = *i;
  }
  return AddDNSForm{*name, *addr, index};
}

// A prefix of the family with no bits set beyond its length.
Result<void> CheckPrefix(const std::string& text, bool ipv6) {
  const auto prefix = net::ParsePrefix(text);
  if (!prefix || prefix->Addr().Is6() != ipv6 || prefix->Masked() != *prefix) {
    return Fail(Incorrect("prefix", text));
  }
  return {};
}

// Shared by the four route commands. The family comes from the command words, and both prefix and
// nexthop must belong to it.
Result<NetshForm> BuildRoute(const Params& p, bool add, bool ipv6) {
  auto only = add ? p.Only({"prefix", "interface", "nexthop", "metric", "store"})
                  : p.Only({"prefix", "interface", "nexthop", "store"});
  if (!only) return Fail(only.error());
  RouteForm form{.add = add, .ipv6 = ipv6};
  auto prefix = p.Require("prefix");
  if (!prefix) return Fail(prefix.error());
  if (auto r = CheckPrefix(*prefix, ipv6); !r) return Fail(r.error());
  form.prefix = *prefix;
  auto iface = p.Require("interface");
  if (!iface) return Fail(iface.error());
  form.iface = *iface;
  if (auto hop = p.Get("nexthop")) {
    auto addr = AddressValue("nexthop", *hop);
    if (!addr || addr->Is6() != ipv6) return Fail(Incorrect("nexthop", *hop));
    form.nexthop = *addr;
  }
  // Can be true only for add, since Only leaves metric out for delete. An unset metric stays
  // distinct from metric=0, which is a valid value.
  if (p.Has("metric")) {
    auto metric = IntValue(p, "metric", 0, 9999);
    if (!metric) return Fail(metric.error());
    form.metric = *metric;
  }
  if (auto r = ActiveStore(p); !r) return Fail(r.error());
  return form;
}

std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> items;
  size_t start = 0;
  // The "<=" lets a trailing comma yield a last empty item: "80," gives "80" and "". Empty items
  // are kept on purpose, so that the callers' own checks refuse them; an empty text gives one
  // empty item.
  while (start <= text.size()) {
    // With no comma left, find returns npos, which the min turns into the end of the text.
    const size_t comma = std::min(text.find(',', start), text.size());
    items.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return items;
}

// `text` is the piece to parse and `whole` the full value as typed, used only in the message.
// Parsing as unsigned refuses a minus sign, and the range check makes the narrowing cast lossless.
Result<uint16_t> PortNumber(std::string_view tag, std::string_view text, std::string_view whole) {
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size() || value < 1 || value > 65535) {
    return Fail(Incorrect(tag, whole));
  }
  return static_cast<uint16_t>(value);
}

// "any", or a comma list of ports and port ranges ("445", "8000-8100").
Result<std::vector<PortRange>> PortList(const Params& p, std::string_view tag) {
  auto text = p.Get(tag);
  // "any" counts only as the entire value; "any,80" fails at its first item. An empty "localport="
  // is an error too, not another way to say any.
  if (!text || SameNoCase(*text, "any")) return std::vector<PortRange>{};
  std::vector<PortRange> ports;
  for (const std::string& item : SplitList(*text)) {
    const size_t dash = item.find('-');
    // Without a dash, substr takes the entire item, so "445" becomes the range 445 to 445.
    // "8000-8100" is cut at the dash, and "8100-8000" is refused below.
    auto first = PortNumber(tag, std::string_view(item).substr(0, dash), *text);
    if (!first) return Fail(first.error());
    PortRange range{*first, *first};
    if (dash != std::string::npos) {
      auto last = PortNumber(tag, std::string_view(item).substr(dash + 1), *text);
      if (!last || *last < *first) return Fail(Incorrect(tag, *text));
      range.last = *last;
    }
    ports.push_back(range);
  }
  return ports;
}

// "any", or a comma list of addresses, prefixes ("100.64.0.0/10") and ranges ("a-b"), all
// of one family.
Result<std::vector<AddressMatch>> AddressList(const Params& p, std::string_view tag) {
  auto text = p.Get(tag);
  if (!text || SameNoCase(*text, "any")) return std::vector<AddressMatch>{};
  std::vector<AddressMatch> list;
  for (const std::string& item : SplitList(*text)) {
    AddressMatch match;
    const size_t slash = item.find('/');
    const size_t dash = item.find('-');
    auto first = AddressValue(tag, item.substr(0, std::min(slash, dash)));
    if (!first) return Fail(Incorrect(tag, *text));
    match.first = *first;
    if (slash != std::string::npos) {
      // Must run before std::stoi, which throws on text that is not a number; here it only sees a
      // length that ParsePrefix has accepted.
      if (!CheckPrefix(item, first->Is6())) return Fail(Incorrect(tag, *text));
      match.len = std::stoi(item.substr(slash + 1));
    } else if (dash != std::string::npos) {
      auto last = AddressValue(tag, item.substr(dash + 1));
      // The families are compared first, so the order test only ever compares addresses of the
      // same family. A range of one address is allowed.
      if (!last || last->Is6() != first->Is6() || *last < *first) {
        return Fail(Incorrect(tag, *text));
      }
      match.last = *last;
    }
    // Comparing with the first entry is enough to keep the whole list in one family. BuildAddRule
    // relies on this.
    if (!list.empty() && list.front().first.Is6() != first->Is6()) {
      return Fail(Incorrect(tag, *text));
    }
    list.push_back(match);
  }
  return list;
}

Result<std::string> ProtocolValue(const Params& p) {
  auto text = p.Get("protocol");
  if (!text) return std::string();
  const std::string v = Lower(*text);
  if (v == "any") return std::string();
  if (v == "tcp" || v == "udp") return v;
  if (v == "icmpv4") return std::string("icmp");
  if (v == "icmpv6") return std::string("ipv6-icmp");
  // The number is written back in plain form, so "006" becomes "6". It is not turned into a name:
  // protocol=6 stays "6", and BuildAddRule accepts ports only with the names tcp and udp.
  auto number = IntValue(p, "protocol", 0, 255);
  if (!number) return Fail(number.error());
  return std::to_string(*number);
}

// Checks each word of the list, but the rule has no profile field, so a valid profile has no
// effect on the result.
Result<void> ProfileValue(const Params& p) {
  auto text = p.Get("profile");
  if (!text) return {};
  for (const std::string& item : SplitList(Lower(*text))) {
    if (item != "any" && item != "public" && item != "private" && item != "domain") {
      return Fail(Incorrect("profile", *text));
    }
  }
  return {};
}

Result<NetshForm> BuildAddRule(const Params& p) {
  // Tags such as program and service narrow a rule. Ignoring them would make the rule match more
  // traffic than was asked for, so they are refused.
  if (auto r = p.Only({"name", "dir", "action", "description", "enable", "profile", "localip",
                       "remoteip", "localport", "remoteport", "protocol"});
      !r) {
    return Fail(r.error());
  }
  FirewallRule rule;
  auto name = p.Require("name");
  if (!name) return Fail(name.error());
  rule.name = *name;
  // Choice would quietly supply its fallback for an absent tag, so both tags are checked here
  // first; the "in" and "allow" fallbacks below are never the result.
  if (!p.Has("dir")) return Fail(Missing("dir"));
  if (!p.Has("action")) return Fail(Missing("action"));
  auto dir = Choice(p, "dir", {"in", "out"}, "in");
  auto action = Choice(p, "action", {"allow", "block", "bypass"}, "allow");
  auto enable = Choice(p, "enable", {"yes", "no"}, "yes");
  if (!dir) return Fail(dir.error());
  if (!action) return Fail(action.error());
  if (!enable) return Fail(enable.error());
  // Recognised above so that the caller is told "not supported" and not "incorrect". The same goes
  // for enable=no: a FirewallRule cannot say that it is disabled.
  if (*action == "bypass") return Fail(Unsupported("action", *p.Get("action")));
  if (*enable == "no") return Fail(Unsupported("enable", *p.Get("enable")));
  if (auto r = ProfileValue(p); !r) return Fail(r.error());
  rule.inbound = *dir == "in";
  rule.allow = *action == "allow";

  auto protocol = ProtocolValue(p);
  auto local_ports = PortList(p, "localport");
  auto remote_ports = PortList(p, "remoteport");
  auto local_ips = AddressList(p, "localip");
  auto remote_ips = AddressList(p, "remoteip");
  // All five values are parsed before any error is looked at, so the order of these checks decides
  // which one is reported: ports, then addresses, then protocol.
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
  // An empty protocol means any and is refused here as well, so ports always come with an explicit
  // tcp or udp.
  if (has_ports && rule.protocol != "tcp" && rule.protocol != "udp") {
    return Fail(Error("Ports can only be given for the protocols TCP and UDP."));
  }
  // Looking at the first entries suffices, since AddressList lets no list mix families. An empty
  // list matches any address and so cannot conflict.
  if (!rule.local_ips.empty() && !rule.remote_ips.empty() &&
      rule.local_ips.front().first.Is6() != rule.remote_ips.front().first.Is6()) {
    return Fail(Incorrect("remoteip", *p.Get("remoteip")));
  }
  return AddRuleForm{std::move(rule)};
}

Result<NetshForm> BuildDeleteRule(const Params& p) {
  // netsh also knows filters such as dir and localport here. Dropping one would delete more rules
  // than the caller named, so name is the only tag accepted.
  if (auto r = p.Only({"name"}); !r) return Fail(r.error());
  auto name = p.Require("name");
  if (!name) return Fail(name.error());
  // netsh reads "all" as every rule; that sweep is not offered here.
  if (SameNoCase(*name, "all")) return Fail(Unsupported("name", *name));
  return DeleteRuleForm{*name};
}

// Built on the first call, which C++ makes safe between threads, and only read afterwards. No two
// rows share the same four words, so row order does not matter. Tag order does: it decides where
// untagged values go.
const std::vector<CommandSyntax>& Commands() {
  // A fourth untagged value goes to siteprefixlength, which BuildRoute refuses, so a metric has to
  // be given with its tag.
  static const std::vector<std::string_view> kRouteAddTags = {
      "prefix",        "interface",         "nexthop", "siteprefixlength", "metric", "publish",
      "validlifetime", "preferredlifetime", "store"};
  static const std::vector<std::string_view> kRouteDeleteTags = {"prefix", "interface", "nexthop",
                                                                 "store"};
  static const std::vector<CommandSyntax> kCommands = {
      {{"interface", "ipv4", "set", "address"},
       {"name", "source", "address", "mask", "gateway", "gwmetric", "type", "subinterface",
        "store"},
       BuildSetAddress},
      {{"interface", "ipv4", "set", "subinterface"}, {"interface", "mtu", "store"}, BuildSetMTU},
      {{"interface", "ipv4", "set", "interface"},
       {"interface", "forwarding", "advertise", "mtu", "metric", "siteprefixlength", "nud",
        "store"},
       BuildSetMetric},
      {{"interface", "ipv4", "set", "dnsservers"},
       {"name", "source", "address", "register", "validate"},
       BuildSetDNS},
      {{"interface", "ipv4", "add", "dnsservers"},
       {"name", "address", "index", "validate"},
       BuildAddDNS},
      {{"interface", "ipv4", "add", "route"},
       kRouteAddTags,
       [](const Params& p) { return BuildRoute(p, true, false); }},
      {{"interface", "ipv6", "add", "route"},
       kRouteAddTags,
       [](const Params& p) { return BuildRoute(p, true, true); }},
      {{"interface", "ipv4", "delete", "route"},
       kRouteDeleteTags,
       [](const Params& p) { return BuildRoute(p, false, false); }},
      {{"interface", "ipv6", "delete", "route"},
       kRouteDeleteTags,
       [](const Params& p) { return BuildRoute(p, false, true); }},
      {{"advfirewall", "firewall", "add", "rule"},
       {"name", "dir", "action", "program", "service", "description", "enable", "profile",
        "localip", "remoteip", "localport", "remoteport", "protocol", "interfacetype",
        "rmtcomputergrp", "rmtusrgrp", "edge", "security"},
       BuildAddRule},
      {{"advfirewall", "firewall", "delete", "rule"},
       {"name", "dir", "profile", "program", "service", "localip", "remoteip", "localport",
        "remoteport", "protocol"},
       BuildDeleteRule},
  };
  return kCommands;
}

}  // namespace

base::Result<NetshForm> ParseNetshForm(const std::vector<std::string>& args) {
  for (const CommandSyntax& syntax : Commands()) {
    // std::equal is given no end for args and would read past a shorter list without this check.
    if (args.size() < syntax.words.size()) continue;
    // Command words must match in full, apart from case; only tags may be shortened.
    if (!std::equal(syntax.words.begin(), syntax.words.end(), args.begin(),
                    [](std::string_view w, const std::string& a) { return SameNoCase(w, a); })) {
      continue;
    }
    // With nothing after the command words the span is empty, and the builder then reports the
    // first required tag as missing.
    auto params = ReadParams(syntax, std::span(args).subspan(syntax.words.size()));
    if (!params) return Fail(params.error());
    return syntax.build(*params);
  }
  // Reached for unknown words and also for fewer than four arguments, including an empty list.
  return Fail(Error(fmt::format("The following command was not found: {}.", fmt::join(args, " "))));
}

}  // namespace tarn::netcfg
