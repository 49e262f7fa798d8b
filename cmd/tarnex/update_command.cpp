/*
 * Reads the command's words, makes one call to the service's local API and prints the answer or
 * returns the error. UpdateLines turns an update record into text by the first condition that
 * holds: installing, downloading, available, error, then checked. Flags that are set together
 * therefore still yield one state.
 */
#include "cmd/tarnex/update_command.h"

#include <fmt/format.h>

#include "cmd/tarnex/local_command.h"
#include "cmd/tarnex/text_forms.h"

namespace tarn::cli {
namespace {

constexpr std::string_view kUsage = "usage: tarnex update [check | install | auto on|off]";

base::Result<void> Print(const client::UpdateStatus& u) {
  return WriteStdout(UpdateLines(u, std::chrono::system_clock::now()));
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
  // Tested before the error below, so a failed try keeps the offer of the new version and adds its
  // error as a second line.
  if (u.available) {
    std::string out = fmt::format(
        "version {} is available (this is {}); run: tarnex update install\n", u.latest, u.current);
    if (!u.error.empty()) out += "last try: " + u.error + "\n";
    return out;
  }
  if (!u.error.empty()) {
    return fmt::format("version {}; last check failed: {}\n", u.current, u.error);
  }
  // A zero time means that no check has been recorded.
  if (!base::IsZero(u.checked_at)) {
    return fmt::format("version {} is the newest (checked {} ago)\n", u.current,
                       SpanSince(u.checked_at, now));
  }
  return fmt::format("version {}; not checked yet\n", u.current);
}

base::Result<void> UpdateCommand(std::span<const std::string> args) {
  LocalCommand cmd("update");
  if (auto r = cmd.Parse(args); !r) return r;
  const client::Local& local = cmd.Local();
  const std::string sub = cmd.Word(0);
  // Only auto carries a second word, on or off.
  if (auto r = cmd.Takes(sub == "auto" ? 2 : 1); !r) return r;
  if (sub.empty()) {
    auto view = local.Update();
    // Only this plain view words its error through NotRunning; the other subcommands return the
    // error as it came.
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
    return WriteStdout("update started; the service restarts when it is installed\n");
  }
  if (sub == "auto" && (cmd.Word(1) == "on" || cmd.Word(1) == "off")) {
    return local.SetAutoUpdate(cmd.Word(1) == "on");
  }
  // An auto without on or off ends here too, as do unknown words.
  return base::Fail(UsageError(std::string(kUsage)));
}

}  // namespace tarn::cli
