/*
 * Turns a firewall rule into a batch of nft JSON commands, and finds rules again by the name kept
 * in their comment. Adding sends table, chain and rule together, so the first rule brings its own
 * table. Deleting lists the table first, collects the rules whose comment equals the name, and
 * sends their handles back as delete commands. Both paths end in RunBatch, which hands nft one
 * document on standard input. Nothing is remembered between calls; what exists is read from nft
 * each time.
 */
#include "internal/netcfg/firewall_rules.h"

#include <cctype>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "internal/base/strings.h"

namespace tarn::netcfg {
namespace {

namespace json = boost::json;

// The answer both when the table is missing and when it holds no rule of the name, so the two
// cases look alike to the caller.
constexpr std::string_view kNoMatch = "No rules match the specified criteria.";

json::value AddressValue(const AddressMatch& m) {
  if (m.len) {
    return json::object{{"prefix", json::object{{"addr", m.first.String()}, {"len", *m.len}}}};
  }
  if (m.last) return json::object{{"range", json::array{m.first.String(), m.last->String()}}};
  return json::string(m.first.String());
}

// Equal ends collapse to a plain number: 80 to 80 gives 80, while 8000 to 8010 gives a range.
json::value PortValue(const PortRange& p) {
  if (p.first == p.last) return p.first;
  return json::object{{"range", json::array{p.first, p.last}}};
}

// One value, or an anonymous set of several.
template <class T, class F>
json::value MatchValue(const std::vector<T>& items, F toValue) {
  // The list must hold something, since an empty one would become a set without elements.
  // RuleExpressions leaves empty lists out before it gets here.
  if (items.size() == 1) return toValue(items.front());
  json::array set;
  for (const T& item : items) set.push_back(toValue(item));
  return json::object{{"set", std::move(set)}};
}

// In nftables, equality with a range or set on the right means membership, so one operator serves
// single values, ranges and sets.
json::object Match(json::value left, json::value right) {
  return json::object{
      {"match",
       json::object{{"op", "=="}, {"left", std::move(left)}, {"right", std::move(right)}}}};
}

json::object Payload(std::string_view protocol, std::string_view field) {
  return json::object{{"payload", json::object{{"protocol", protocol}, {"field", field}}}};
}

// nftables evaluates a rule's expressions from left to right and stops at the first match that
// fails, so the verdict has to be the last element.
json::array RuleExpressions(const FirewallRule& rule) {
  json::array expr;
  // A port match names its protocol already.
  const bool has_ports = !rule.local_ports.empty() || !rule.remote_ports.empty();
  if (!rule.protocol.empty() && !has_ports) {
    json::value proto = json::string(rule.protocol);
    // A leading digit marks a protocol number, sent as an integer: "47" becomes 47, while "icmp"
    // stays a string. The cast is needed because isdigit is undefined for negative char values.
    if (std::isdigit(static_cast<unsigned char>(rule.protocol.front()))) {
      proto = std::stoi(rule.protocol);
    }
    expr.push_back(
        Match(json::object{{"meta", json::object{{"key", "l4proto"}}}}, std::move(proto)));
  }
  // For an inbound rule this computer is the destination; for an outbound one the source.
  const std::string_view local_addr = rule.inbound ? "daddr" : "saddr";
  const std::string_view remote_addr = rule.inbound ? "saddr" : "daddr";
  const std::string_view local_port = rule.inbound ? "dport" : "sport";
  const std::string_view remote_port = rule.inbound ? "sport" : "dport";
  // The first entry decides between ip and ip6 for the whole list, so a list must not mix
  // families. An empty list adds no match and leaves that side unrestricted.
  auto addresses = [&](const std::vector<AddressMatch>& list, std::string_view field) {
    if (list.empty()) return;
    const std::string_view family = list.front().first.Is6() ? "ip6" : "ip";
    expr.push_back(Match(Payload(family, field), MatchValue(list, AddressValue)));
  };
  // The protocol becomes the header whose port field is read, as in tcp with dport, so a rule with
  // ports needs a protocol name.
  auto ports = [&](const std::vector<PortRange>& list, std::string_view field) {
    if (list.empty()) return;
    expr.push_back(Match(Payload(rule.protocol, field), MatchValue(list, PortValue)));
  };
  addresses(rule.remote_ips, remote_addr);
  addresses(rule.local_ips, local_addr);
  ports(rule.remote_ports, remote_port);
  ports(rule.local_ports, local_port);
  expr.push_back(json::object{{rule.allow ? "accept" : "drop", nullptr}});
  return expr;
}

json::object NftCommand(std::string_view verb, std::string_view kind, json::object body) {
  return json::object{{verb, json::object{{kind, std::move(body)}}}};
}

// JSON input is not read as nftables syntax, so no name or value can change the command.
NetshResult RunBatch(ToolRunner& tools, json::array commands) {
  // nft applies one input as a single transaction: either all commands of the batch take effect or
  // none does.
  const std::string input = json::serialize(json::object{{"nftables", std::move(commands)}});
  const base::ProcessResult r = tools.Nft({"-j", "-f", "-"}, input);
  return r.Ok() ? NetshResult{} : tools.Failure(r);
}

}  // namespace

NetshResult AddFirewallRule(ToolRunner& tools, const NetshOptions& options,
                            const FirewallRule& rule) {
  const std::string& table = options.nft_table;
  const std::string_view chain = rule.inbound ? "input" : "output";
  json::array batch;
  // The add verb accepts a table or chain that exists already, so the same batch serves the first
  // rule and later ones.
  batch.push_back(NftCommand("add", "table", {{"family", "inet"}, {"name", table}}));
  batch.push_back(NftCommand("add", "chain",
                          {{"family", "inet"},
                           {"table", table},
                           {"name", chain},
                           {"type", "filter"},
                           {"hook", chain},
                           {"prio", 0},
                           {"policy", "accept"}}));
  batch.push_back(NftCommand("add", "rule",
                          {{"family", "inet"},
                           {"table", table},
                           {"chain", chain},
                           {"comment", rule.name},
                           {"expr", RuleExpressions(rule)}}));
  NetshResult result = RunBatch(tools, std::move(batch));
  if (result.Ok()) result.output = "Ok.\n";
  return result;
}

NetshResult DeleteFirewallRules(ToolRunner& tools, const NetshOptions& options,
                                const std::string& name) {
  const std::string& table = options.nft_table;
  // nftables deletes a rule by its handle, which has to be looked up in a listing first.
  const base::ProcessResult listed = tools.Nft({"-j", "list", "table", "inet", table});
  if (!listed.Ok()) {
    const bool no_table = base::Is(*listed.error, base::ErrExitStatus) &&
                          listed.out.find("No such file or directory") != std::string::npos;
    return no_table ? Refusal(std::string(kNoMatch)) : tools.Failure(listed);
  }
  boost::system::error_code ec;
  const json::value doc = json::parse(listed.out, ec);
  const json::value* items = doc.is_object() ? doc.as_object().if_contains("nftables") : nullptr;
  if (ec || items == nullptr || !items->is_array()) {
    return Refusal(fmt::format("Unexpected answer of nft: {}", base::TrimSpace(listed.out)));
  }
  json::array batch;
  size_t others = 0;  // rules of other names, and anything but the table and its chains
  for (const json::value& item : items->as_array()) {
    if (!item.is_object()) continue;
    const json::object& obj = item.as_object();
    if (obj.contains("metainfo") || obj.contains("table") || obj.contains("chain")) continue;
    const json::value* rule = obj.if_contains("rule");
    const json::value* comment =
        rule != nullptr && rule->is_object() ? rule->as_object().if_contains("comment") : nullptr;
    // Rules without a comment count as others too, and so does an object of another kind, such as
    // a set; each of them keeps the table alive.
    if (comment == nullptr || !comment->is_string() || comment->as_string() != name) {
      ++others;
      continue;
    }
    batch.push_back(NftCommand("delete", "rule",
                            {{"family", "inet"},
                             {"table", table},
                             {"chain", rule->at("chain")},
                             {"handle", rule->at("handle")}}));
  }
  // Taken before the table command can join the batch, so that it counts rules only. With two
  // rules named web and one named ssh, deleting web gives count 2 and others 1, and the table
  // stays.
  const size_t count = batch.size();
  // The table exists only for these rules: it goes with the last of them.
  if (others == 0) batch.push_back(NftCommand("delete", "table", {{"family", "inet"}, {"name", table}}));
  // No rule matched, but a table without rules is still cleared away. The outcome of that is
  // ignored because the answer is the same refusal either way.
  if (count == 0) {
    if (!batch.empty()) (void)RunBatch(tools, std::move(batch));
    return Refusal(std::string(kNoMatch));
  }
  NetshResult result = RunBatch(tools, std::move(batch));
  if (result.Ok()) result.output = fmt::format("\nDeleted {} rule(s).\nOk.\n", count);
  return result;
}

}  // namespace tarn::netcfg
