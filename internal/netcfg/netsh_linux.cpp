// The netsh stand-in: reads each command into its form and carries it out with iproute2, the
// DNS setter and nftables, answering as netsh would, so that callers handle failures and
// "already exists" the same way on every platform. Interfaces are named by their names or
// indexes on this machine.
#include "internal/netcfg/netsh.h"

#include <net/if.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <expected>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "internal/netcfg/dns_setter.h"
#include "internal/netcfg/firewall_rules.h"
#include "internal/netcfg/netsh_forms.h"
#include "internal/netcfg/tool_runner.h"

namespace tarn::netcfg {
namespace {

using Command = std::vector<std::string>;

// The name of the interface a command gives by name or by index.
std::expected<std::string, NetshResult> InterfaceName(const std::string& ref) {
  const bool is_index = !ref.empty() && std::all_of(ref.begin(), ref.end(), [](unsigned char c) {
    return std::isdigit(c) != 0;
  });
  if (is_index) {
    unsigned index = 0;
    std::from_chars(ref.data(), ref.data() + ref.size(), index);
    char name[IF_NAMESIZE] = {};
    if (index != 0 && ::if_indextoname(index, name) != nullptr) return std::string(name);
  } else if (ref.size() < IF_NAMESIZE && ::if_nametoindex(ref.c_str()) != 0) {
    return ref;
  }
  return std::unexpected(Refusal(fmt::format("The interface \"{}\" was not found.", ref)));
}

// Runs the ip commands in order, up to the first that fails.
NetshResult RunIp(ToolRunner& tools, std::initializer_list<Command> commands) {
  for (const Command& args : commands) {
    const base::ProcessResult r = tools.Ip(args);
    if (!r.Ok()) return tools.Failure(r);
  }
  return {};
}

class StandInNetsh : public Netsh {
 public:
  explicit StandInNetsh(NetshOptions options)
      : options_(std::move(options)), dns_(NewDnsSetter(options_)) {}

  NetshResult Run(const base::Context& ctx, const std::vector<std::string>& args) override {
    auto form = ParseNetshForm(args);
    if (!form) return Refusal(form.error().Text());
    ToolRunner tools(ctx, options_);
    return std::visit([&](const auto& f) { return CarryOut(tools, f); }, *form);
  }

 private:
  // The adapter's IPv4 addresses become this one, and it is switched on as Windows adapters are.
  NetshResult CarryOut(ToolRunner& tools, const SetAddressForm& f) {
    auto name = InterfaceName(f.iface);
    if (!name) return name.error();
    return RunIp(tools, {{"-4", "address", "flush", "dev", *name},
                         {"address", "add", f.addr.String(), "dev", *name},
                         {"link", "set", "dev", *name, "up"}});
  }

  NetshResult CarryOut(ToolRunner& tools, const SetMTUForm& f) {
    auto name = InterfaceName(f.iface);
    if (!name) return name.error();
    return RunIp(tools, {{"link", "set", "dev", *name, "mtu", std::to_string(f.mtu)}});
  }

  // Linux has no interface metric: routes carry their own metrics. The adapter must exist.
  NetshResult CarryOut(ToolRunner&, const SetMetricForm& f) {
    auto name = InterfaceName(f.iface);
    if (!name) return name.error();
    return {};
  }

  NetshResult CarryOut(ToolRunner& tools, const SetDNSForm& f) {
    auto name = InterfaceName(f.iface);
    if (!name) return name.error();
    std::vector<std::string> servers;
    if (f.server) servers.push_back(f.server->String());
    return dns_->Set(tools, *name, servers);
  }

  NetshResult CarryOut(ToolRunner& tools, const AddDNSForm& f) {
    auto name = InterfaceName(f.iface);
    if (!name) return name.error();
    return InsertDnsServer(*dns_, tools, *name, f.server.String(), f.index);
  }

  NetshResult CarryOut(ToolRunner& tools, const RouteForm& f) {
    auto name = InterfaceName(f.iface);
    if (!name) return name.error();
    Command args = {f.ipv6 ? "-6" : "-4", "route", f.add ? "add" : "del", f.prefix, "dev", *name};
    if (f.nexthop) args.insert(args.end(), {"via", f.nexthop->String()});
    if (f.metric) args.insert(args.end(), {"metric", std::to_string(*f.metric)});
    return RunIp(tools, {args});
  }

  NetshResult CarryOut(ToolRunner& tools, const AddRuleForm& f) {
    return AddFirewallRule(tools, options_, f.rule);
  }

  NetshResult CarryOut(ToolRunner& tools, const DeleteRuleForm& f) {
    return DeleteFirewallRules(tools, options_, f.name);
  }

  const NetshOptions options_;
  const std::unique_ptr<DnsSetter> dns_;
};

}  // namespace

std::unique_ptr<Netsh> NewSystemNetsh(NetshOptions options) {
  return std::make_unique<StandInNetsh>(std::move(options));
}

}  // namespace tarn::netcfg
