// tarnex rename and tarnex debug: this device's name, and the service's task dump.
#include <fmt/format.h>

#include "cmd/tarnex/commands.h"
#include "cmd/tarnex/local_command.h"

namespace tarn::cli {
namespace {

std::string Trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(" \t\r\n\v\f");
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

base::Result<void> Rename(std::span<const std::string> args) {
  LocalCommand cmd("rename");
  if (auto r = cmd.Parse(args); !r) return r;
  std::string joined;
  for (const std::string& w : cmd.Words()) joined += (joined.empty() ? "" : " ") + w;
  const std::string name = Trimmed(joined);
  if (name.empty()) return base::Fail(base::Error("usage: tarnex rename NAME"));
  if (auto r = cmd.Local().Rename(name); !r) return r;
  fmt::print("this device is now {:?}\n", name);
  return {};
}

base::Result<void> Debug(std::span<const std::string> args) {
  LocalCommand cmd("debug");
  if (auto r = cmd.Parse(args); !r) return r;
  if (cmd.Word(0) != "stacks") return base::Fail(base::Error("usage: tarnex debug stacks"));
  auto dump = cmd.Local().Stacks();
  if (!dump) return base::Fail(NotRunning(dump.error()));
  return WriteStdout(*dump);
}

}  // namespace tarn::cli
