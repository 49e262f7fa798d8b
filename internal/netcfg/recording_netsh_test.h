// A netsh for this package's tests that records each command instead of running it, and the
// address values the tests write as text. Use from one thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/process.h"
#include "internal/net/ip_addr.h"
#include "internal/netcfg/netsh.h"

namespace tarn::netcfg {

inline net::Addr Ip(std::string_view text) { return *net::ParseAddr(text); }
inline net::Prefix Net(std::string_view text) { return *net::ParsePrefix(text); }

// Records each netsh command; a command whose line (arguments joined by blanks) contains one
// of the needles fails with that needle's output.
class RecordingNetsh : public Netsh {
 public:
  std::vector<std::vector<std::string>> calls;
  std::vector<std::pair<std::string, std::string>> failures;

  NetshResult Run(const base::Context&, const std::vector<std::string>& args) override {
    calls.push_back(args);
    const std::string line = fmt::format("{}", fmt::join(args, " "));
    for (const auto& [needle, output] : failures) {
      if (line.find(needle) != std::string::npos) {
        return {.error = base::Error(base::ErrExitStatus, "exit status 1"), .output = output};
      }
    }
    return {};
  }
};

}  // namespace tarn::netcfg
