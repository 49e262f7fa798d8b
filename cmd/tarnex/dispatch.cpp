#include <cstdio>

#include <fmt/format.h>

#include "cmd/tarnex/command.h"
#include "cmd/tarnex/flags.h"
#include "cmd/tarnex/usage.h"
#include "internal/version/version.h"

namespace tarn::cli {
namespace {

int PrintUsage(int status) {
  const std::string text = Usage();
  std::fwrite(text.data(), 1, text.size(), stderr);
  return status;
}

}  // namespace

base::Result<void> ExitWith(int status) {
  if (status == 0) return {};
  return base::Fail(base::Errorf("exit status {}", status).WithDetail(ExitRequest{status, ""}));
}

int Dispatch(std::span<const Command> commands, int argc, char** argv) {
  if (argc < 2) return PrintUsage(2);
  const std::string_view word = argv[1];
  if (word == "help" || word == "-h" || word == "--help") return PrintUsage(0);
  if (word == "version") {
    fmt::print("tarnex {}\n", ProgramVersion());
    return 0;
  }
  for (const Command& c : commands) {
    if (c.word != word) continue;
    const std::vector<std::string> args(argv + 2, argv + argc);
    auto r = c.run != nullptr
                 ? c.run(args)
                 : base::Fail(base::Errorf("tarnex {} is not part of this build yet", c.word));
    if (r) return 0;
    if (const auto* exit = r.error().Detail<ExitRequest>()) {
      std::fwrite(exit->text.data(), 1, exit->text.size(), stderr);
      return exit->status;
    }
    fmt::print(stderr, "error: {}\n", r.error().Text());
    return 1;
  }
  return PrintUsage(2);
}

}  // namespace tarn::cli
