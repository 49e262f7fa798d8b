// netsh, the one way the system changes network settings. A Netsh carries out one netsh
// command line given as its argument list and answers as netsh does: success, or a failure
// with its exit error and its message. NewSystemNetsh gives this machine's: on Linux a
// stand-in that carries each form out with iproute2, nftables and a DNS setter.
//
// Implementations are safe to call from many threads at once.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace tarn::netcfg {

// The outcome of one netsh command.
struct NetshResult {
  // Unset on success; otherwise why it failed: the exit status, a start failure, the time
  // limit (base::ErrProcessTimeout) or the context's end.
  std::optional<base::Error> error;
  // Standard output and standard error together, as written.
  std::string output;

  bool Ok() const { return !error; }
};

class Netsh {
 public:
  virtual ~Netsh() = default;
  // Runs one command; `args` are the arguments after the program name, one entry each.
  virtual NetshResult Run(const base::Context& ctx, const std::vector<std::string>& args) = 0;
};

struct NetshOptions {
  // Each command, with everything it starts, is killed once this has passed: a hung command
  // must not hold its caller (and the daemon's lifecycle lock) for ever.
  base::Duration time_limit = std::chrono::seconds(30);
  // DNS servers are written into this resolv.conf-style file. Empty: through the resolver
  // service when one runs, else into /etc/resolv.conf.
  std::string resolv_conf;
  // Programs of the Linux stand-in, looked up on PATH when given without a slash.
  std::string ip_program = "ip";
  std::string nft_program = "nft";
  std::string resolvectl_program = "resolvectl";
  // The nftables table (family inet) that holds the firewall rules.
  std::string nft_table = "tarn";
};

std::unique_ptr<Netsh> NewSystemNetsh(NetshOptions options = {});

}  // namespace tarn::netcfg
