#include "cmd/tarnex/update_command.h"

#include <cstdio>

#include <fmt/format.h>

#include "cmd/tarnex/flags.h"
#include "internal/base/system_error.h"
#include "internal/client/local_api_client.h"

namespace tarn::cli {
namespace {

constexpr std::string_view kUsage = "usage: tarnex update [check | install | auto on|off]";

// A byte size: "512 B", "1.5 MB".
std::string Human(int64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  constexpr std::string_view kUnits = "KMGTPE";
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  for (value /= 1024; value >= 1024 && unit + 1 < kUnits.size(); value /= 1024) ++unit;
  return fmt::format("{:.1f} {}B", value, kUnits[unit]);
}

base::Error NotRunning(const base::Error& err) {
  return base::Errorf("NEXLOR Tarn is not running ({})", err);
}

base::Result<void> Print(const client::UpdateStatus& u) {
  const std::string text = UpdateLines(u, std::chrono::system_clock::now());
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    return base::Fail(base::ErrnoError("write"));
  }
  return {};
}

}  // namespace

std::string UpdateLines(const client::UpdateStatus& u, base::Time now) {
  if (u.installing) {
    return fmt::format("installing {}; the service restarts in a moment\n", u.latest);
  }
  if (u.downloading) {
    std::string out =
        fmt::format("downloading {}: {} of {}\n", u.latest, Human(u.downloaded), Human(u.size));
    if (!u.note.empty()) out += u.note + "\n";
    return out;
  }
  if (u.available) {
    std::string out = fmt::format(
        "version {} is available (this is {}); run: tarnex update install\n", u.latest, u.current);
    if (!u.error.empty()) out += "last try: " + u.error + "\n";
    return out;
  }
  if (!u.error.empty()) {
    return fmt::format("version {}; last check failed: {}\n", u.current, u.error);
  }
  if (!base::IsZero(u.checked_at)) {
    const auto ago = std::chrono::duration_cast<std::chrono::seconds>(now - u.checked_at);
    return fmt::format("version {} is the newest (checked {} ago)\n", u.current,
                       base::FormatDuration(ago));
  }
  return fmt::format("version {}; not checked yet\n", u.current);
}

base::Result<void> UpdateCommand(std::span<const std::string> args) {
  std::string addr(client::kDefaultLocalAPI);
  FlagSet fs("update");
  fs.String("local-api", &addr, "local API address");
  auto words = fs.Parse(args);
  if (!words) return base::Fail(words.error());
  const client::Local local(addr);
  const std::string sub = words->empty() ? "" : (*words)[0];
  if (sub.empty()) {
    auto view = local.Update();
    if (!view) return base::Fail(NotRunning(view.error()));
    return Print(*view);
  }
  if (sub == "check") {
    auto view = local.CheckUpdate();
    if (!view) return base::Fail(view.error());
    return Print(*view);
  }
  if (sub == "install") {
    if (auto done = local.InstallUpdate(); !done) return done;
    fmt::print("update started; the service restarts when it is installed\n");
    std::fflush(stdout);
    return {};
  }
  const std::string choice = words->size() > 1 ? (*words)[1] : "";
  if (sub == "auto" && (choice == "on" || choice == "off")) {
    return local.SetAutoUpdate(choice == "on");
  }
  return base::Fail(base::Error(std::string(kUsage)));
}

}  // namespace tarn::cli
