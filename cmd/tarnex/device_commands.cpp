// tarnex rename and tarnex debug: this device's name, and the service's task dump.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cmd/tarnex/commands.h"
#include "cmd/tarnex/local_command.h"
#include "internal/base/strings.h"

namespace tarn::cli {
base::Result<void> Rename(std::span<const std::string> args) {
  LocalCommand cmd("rename");
  if (auto r = cmd.Parse(args); !r) return r;
  // Several words make one name, so rename My PC works without quotes and sends "My PC".
  const std::string joined = fmt::format("{}", fmt::join(cmd.Words(), " "));
  const std::string name(base::TrimSpace(joined));
  // Tested after trimming, so a quoted argument of blanks counts as no name and Rename is not
  // called.
  if (name.empty()) return base::Fail(UsageError("usage: tarnex rename NAME"));
  if (auto r = cmd.Local().Rename(name); !r) return r;
  fmt::print("this device is now {:?}\n", name);
  return {};
}

base::Result<void> Debug(std::span<const std::string> args) {
  LocalCommand cmd("debug");
  if (auto r = cmd.Parse(args); !r) return r;
  if (auto r = cmd.Takes(1); !r) return r;
  // The word must match exactly, with case; anything else ends with status 2 through UsageError,
  // before the dump is requested.
  if (cmd.Word(0) != "stacks") return base::Fail(UsageError("usage: tarnex debug stacks"));
  auto dump = cmd.Local().Stacks();
  if (!dump) return base::Fail(NotRunning(dump.error()));
  return WriteStdout(*dump);
}

}  // namespace tarn::cli
