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
#include <fstream>
#include <utility>
#include <variant>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/netcfg/dns_setter.h"
#include "internal/netcfg/firewall_rules.h"
#include "internal/netcfg/netsh_forms.h"
#include "internal/netcfg/tool_runner.h"

namespace tarn::netcfg {
namespace {

namespace json = boost::json;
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

// The interface's IPv4 addresses as "a.b.c.d/len".
std::expected<std::vector<std::string>, NetshResult> IPv4Addresses(ToolRunner& tools,
                                                                   const std::string& name) {
  const base::ProcessResult r = tools.Ip({"-j", "-4", "address", "show", "dev", name});
  if (!r.Ok()) return std::unexpected(tools.Failure(r));
  boost::system::error_code ec;
  const json::value doc = json::parse(r.out, ec);
  std::vector<std::string> out;
  if (ec || !doc.is_array()) {
    return std::unexpected(Refusal(fmt::format("Cannot read the addresses of \"{}\".", name)));
  }
  for (const json::value& link : doc.as_array()) {
    const json::value* infos = link.is_object() ? link.as_object().if_contains("addr_info") : nullptr;
    if (infos == nullptr || !infos->is_array()) continue;
    for (const json::value& info : infos->as_array()) {
      const json::object* o = info.if_object();
      if (o == nullptr || !o->contains("local") || !o->contains("prefixlen")) continue;
      const json::value& local = o->at("local");
      const json::value& len = o->at("prefixlen");
      if (!local.is_string() || !len.is_int64()) continue;
      out.push_back(fmt::format("{}/{}", std::string_view(local.as_string()), len.as_int64()));
    }
  }
  return out;
}

// Lets an address that shares the subnet of a deleted one stay on the interface (by default
// Linux deletes it along with the subnet's first address).
NetshResult PromoteSecondaries(const std::string& name) {
  const std::string path = fmt::format("/proc/sys/net/ipv4/conf/{}/promote_secondaries", name);
  std::ofstream out(path);
  out << "1\n";
  out.close();
  if (!out) return Refusal(fmt::format("Cannot keep the addresses of \"{}\" ({}).", name, path));
  return {};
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
  // Its routes stay, as they do on Windows: Linux drops every route of an interface that is
  // left without an IPv4 address, so the new address comes first and the old ones go after it,
  // with the new one promoted where it shares an old one's subnet.
  NetshResult CarryOut(ToolRunner& tools, const SetAddressForm& f) {
    auto name = InterfaceName(f.iface);
    if (!name) return name.error();
    auto current = IPv4Addresses(tools, *name);
    if (!current) return current.error();
    const std::string wanted = f.addr.String();
    std::vector<std::string> old = *current;
    std::erase(old, wanted);
    if (!old.empty()) {
      if (auto kept = PromoteSecondaries(*name); !kept.Ok()) return kept;
    }
    if (old.size() == current->size()) {
      if (NetshResult r = RunIp(tools, {{"address", "add", wanted, "dev", *name}}); !r.Ok()) {
        return r;
      }
    }
    for (const std::string& addr : old) {
      if (NetshResult r = RunIp(tools, {{"address", "del", addr, "dev", *name}}); !r.Ok()) {
        return r;
      }
    }
    return RunIp(tools, {{"link", "set", "dev", *name, "up"}});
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

  // An adapter's DNS servers go with it on Windows; here they can outlive it in a file, so
  // clearing those of an adapter that is gone takes away what is left of them.
  NetshResult CarryOut(ToolRunner& tools, const SetDNSForm& f) {
    auto name = InterfaceName(f.iface);
    if (!name && !f.server) return dns_->Forget(tools, f.iface);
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
