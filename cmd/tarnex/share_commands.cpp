// tarnex share: whether other devices may use this PC's network, and the switch.
#include <fmt/format.h>

#include "cmd/tarnex/commands.h"
#include "cmd/tarnex/local_command.h"

namespace tarn::cli {

// No word prints the sharing state, on or off changes it without printing, and any other word is
// an error. The word is checked before the status is read, so a wrong one is refused whatever
// state the service is in.
base::Result<void> Share(std::span<const std::string> args) {
  LocalCommand cmd("share");
  if (auto r = cmd.Parse(args); !r) return r;
  const std::string word = cmd.Word(0);
  if (word == "on" || word == "off") return cmd.Local().SetShare(word == "on");
  if (!word.empty()) return base::Fail(base::Error("usage: tarnex share on|off"));
  auto st = ReadStatus(cmd.Local());
  if (!st) return base::Fail(st.error());
  if (!st->share.enabled) return WriteStdout("sharing: off\n");
  return WriteStdout(fmt::format(
      "sharing: on — other devices may use this PC's network ({} connections now, {} in total)\n",
      st->share.stats.flows, st->share.stats.total));
}

}  // namespace tarn::cli
