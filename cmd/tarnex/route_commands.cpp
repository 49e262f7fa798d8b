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

base::Result<void> PrintLine(std::string line) { return WriteStdout(line + "\n"); }

// exit ID: the location as the service lists it, then the switch to it.
base::Result<void> ChooseExit(const client::Local& local, const std::string& word) {
  const std::optional<int64_t> id = ParseLocationId(word);
  if (!id) {
    return base::Fail(
        base::Errorf("unknown exit command {:?} (use list, off or a location id)", word));
  }
  auto exits = local.Exits();
  if (!exits) return base::Fail(exits.error());
  auto it = std::ranges::find(*exits, *id, &control::Exit::id);
  if (*id == 0 || it == exits->end()) {
    return base::Fail(base::Errorf("no location with id {}; run: tarnex exit list", *id));
  }
  auto st = local.SetExit(it->id, it->country_code, it->city);
  if (!st) return base::Fail(st.error());
  return PrintLine(ExitLine(*st, base::RealClock().Now()));
}

}  // namespace

base::Result<void> ExitCommand(std::span<const std::string> args) {
  LocalCommand cmd("exit");
  if (auto r = cmd.Parse(args); !r) return r;
  const std::string word = cmd.Word(0);
  if (word.empty()) {
    auto st = ReadStatus(cmd.Local());
    if (!st) return base::Fail(st.error());
    return PrintLine(ExitLine(*st, base::RealClock().Now()));
  }
  if (word == "off") {
    auto st = cmd.Local().SetExit(0, "", "");
    if (!st) return base::Fail(st.error());
    return PrintLine(ExitLine(*st, base::RealClock().Now()));
  }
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
  const std::string word = cmd.Word(0);
  if (word.empty()) {
    auto st = ReadStatus(cmd.Local());
    if (!st) return base::Fail(st.error());
    return WriteStdout(ViaText(*st, base::RealClock().Now()));
  }
  const std::optional<uint32_t> id = word == "off" ? 0 : ParseDeviceId(word);
  if (!id) {
    return base::Fail(
        base::Errorf("unknown via command {:?} (use a device id from `tarnex via`, or off)", word));
  }
  auto st = cmd.Local().SetVia(*id);
  if (!st) return base::Fail(st.error());
  return PrintLine(ViaLine(*st, base::RealClock().Now()));
}

base::Result<void> ShareCommand(std::span<const std::string> args) {
  LocalCommand cmd("share");
  if (auto r = cmd.Parse(args); !r) return r;
  const std::string word = cmd.Word(0);
  if (word.empty()) {
    auto st = ReadStatus(cmd.Local());
    if (!st) return base::Fail(st.error());
    return WriteStdout(ShareText(*st));
  }
  if (word != "on" && word != "off") return base::Fail(base::Error("usage: tarnex share on|off"));
  return cmd.Local().SetShare(word == "on");
}

}  // namespace tarn::cli
