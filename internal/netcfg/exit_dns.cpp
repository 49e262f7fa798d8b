/*
 * Runs one netsh command that sets the adapter's IPv4 DNS servers to a static list with no
 * address, and reports a failure with the command, the error and the trimmed output.
 */
#include "internal/netcfg/exit_dns.h"

#include <fmt/format.h>

#include "internal/base/strings.h"

namespace tarn::netcfg {

base::Result<void> ClearDNS(const base::Context& ctx, Netsh& netsh, std::string_view name) {
  const std::vector<std::string> args = {
      "interface",     "ipv4",         "set",           "dnsservers", fmt::format("name={}", name),
      "source=static", "address=none", "register=none", "validate=no"};
  NetshResult r = netsh.Run(ctx, args);
  if (r.Ok()) return {};
  // Joined for the message only; Run was given the arguments as a list.
  const std::string command = fmt::format("{}", fmt::join(args, " "));
  return base::Fail(
      base::Errorf("netsh {}: {}: {}", command, *r.error, base::TrimSpace(r.output)));
}

}  // namespace tarn::netcfg
