// Firewall rules of the Linux stand-in. Each netsh rule becomes one nftables rule in the
// table the options name (family inet), in its chain "input" or "output", with the rule's
// name as its comment; rules are found again by that name. The table and chains are made on
// first use and accept by default, so the rules add matches without changing the policy; the
// table goes again when a deletion leaves no rule in it.
#pragma once

#include <string>

#include "internal/netcfg/netsh.h"
#include "internal/netcfg/netsh_forms.h"
#include "internal/netcfg/tool_runner.h"

namespace tarn::netcfg {

// Adds the rule, also when one of the same name exists (as netsh does).
NetshResult AddFirewallRule(ToolRunner& tools, const NetshOptions& options,
                            const FirewallRule& rule);

// Deletes every rule of that name; fails when there is none.
NetshResult DeleteFirewallRules(ToolRunner& tools, const NetshOptions& options,
                                const std::string& name);

}  // namespace tarn::netcfg
