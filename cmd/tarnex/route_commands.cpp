// tarnex exit, via and share: the public server this PC's internet traffic goes
// through, the device of the network whose internet connection it uses, and
// whether it lets other devices use its own, through the service.
#include <fmt/format.h>

#include <algorithm>

#include "cmd/tarnex/commands.h"
#include "cmd/tarnex/local_command.h"
#include "cmd/tarnex/route_text.h"
#include "cmd/tarnex/status_lines.h"

namespace tarn::cli {
namespace {

// The show of a command without a word: the status, or the not-running error, as text.
template <class TextFn>
base::Result<void> ShowStatus(const client::Local& local, TextFn text) {
  auto st = ReadStatus(local);
  if (!st) return base::Fail(st.error());
  return WriteStdout(text(*st));
}

base::Time Now() { return base::RealClock().Now(); }

// The line of the status a changing request answers with, or its error unchanged.
using StatusLineFn = std::string (*)(const client::Status&, base::Time);
base::Result<void> PrintReply(base::Result<client::Status> st, StatusLineFn line) {
  if (!st) return base::Fail(st.error());
  return WriteStdout(line(*st, Now()) + "\n");
}

// exit ID: the location as the service lists it, then the switch to it.
base::Result<void> ChooseExit(const client::Local& local, const std::string& word) {
  const std::optional<int64_t> id = ParseLocationId(word);
  if (!id) {
    return base::Fail(UsageError(
        fmt::format("unknown exit command {:?} (use list, off or a location id)", word)));
  }
  // Locations are numbered from 1: a number below that is refused before any request.
  if (*id < 1) return base::Fail(base::Errorf("no location with id {}; run: tarnex exit list", *id));
  auto exits = local.Exits();
  if (!exits) return base::Fail(exits.error());
  auto it = std::ranges::find(*exits, *id, &control::Exit::id);
  if (*id == 0 || it == exits->end()) {
    return base::Fail(base::Errorf("no location with id {}; run: tarnex exit list", *id));
  }
  return PrintReply(local.SetExit(it->id, it->country_code, it->city), ExitLine);
}

}  // namespace

base::Result<void> ExitCommand(std::span<const std::string> args) {
  LocalCommand cmd("exit");
  if (auto r = cmd.Parse(args); !r) return r;
  if (auto r = cmd.Takes(1); !r) return r;
  const std::string word = cmd.Word(0);
  if (word.empty()) {
    return ShowStatus(cmd.Local(),
                      [](const client::Status& st) { return ExitLine(st, Now()) + "\n"; });
  }
  if (word == "off") return PrintReply(cmd.Local().SetExit(0, "", ""), ExitLine);
  if (word == "list") {
    auto exits = cmd.Local().Exits();
    if (!exits) return base::Fail(exits.error());
    return WriteStdout(ExitTable(*exits));
  }
  return ChooseExit(cmd.Local(), word);
}

base::Result<void> ViaCommand(std::span<const std::string> args) {
  LocalCommand cmd("via");
  if (auto r = cmd.Parse(args); !r) return r;
  if (auto r = cmd.Takes(1); !r) return r;
  const std::string word = cmd.Word(0);
  if (word.empty()) {
    return ShowStatus(cmd.Local(), [](const client::Status& st) { return ViaText(st, Now()); });
  }
  const std::optional<uint32_t> id = word == "off" ? 0 : ParseDeviceId(word);
  if (!id) {
    return base::Fail(UsageError(fmt::format(
        "unknown via command {:?} (use a device id from `tarnex via`, or off)", word)));
  }
  return PrintReply(cmd.Local().SetVia(*id), ViaLine);
}

base::Result<void> ShareCommand(std::span<const std::string> args) {
  LocalCommand cmd("share");
  if (auto r = cmd.Parse(args); !r) return r;
  if (auto r = cmd.Takes(1); !r) return r;
  const std::string word = cmd.Word(0);
  if (word.empty()) return ShowStatus(cmd.Local(), ShareText);
  if (word != "on" && word != "off") return base::Fail(UsageError("usage: tarnex share on|off"));
  return cmd.Local().SetShare(word == "on");
}

}  // namespace tarn::cli
