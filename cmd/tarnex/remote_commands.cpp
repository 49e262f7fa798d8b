// tarnex remote: this PC's remote desktop through the service: what it shows (Tarn ID,
// sessions, the switch, the PIN, unattended grants), the switch, the PIN and the grants.
#include <fmt/format.h>

#include "cmd/tarnex/commands.h"
#include "cmd/tarnex/local_command.h"
#include "internal/base/strings.h"
#include "internal/client/config.h"

namespace tarn::cli {
namespace {

constexpr std::string_view kRemoteUsage =
    "usage: tarnex remote [on|off|id|pin|new-pin|unattended <device> on|off]";

// The host part of a URL such as "https://host:port/path".
std::string_view HostOf(std::string_view url) {
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  // A bracketed IPv6 address has colons of its own, so it is cut after the bracket: "[::1]:443"
  // gives "[::1]". Without a closing bracket npos + 1 wraps to 0 and the result is empty.
  if (!url.empty() && url.front() == '[') return url.substr(0, url.find(']') + 1);
  return url.substr(0, url.find(':'));
}

// Builds the text from the status alone and asks the service nothing more. Sessions are listed
// before the switch is looked at, so they show even when remote desktop is off; the PIN and the
// grants are left out then.
std::string RemoteText(const client::Status& s) {
  std::string out;
  if (!s.node.tarn_id.empty()) {
    out += fmt::format("Tarn ID: {} (type it with the PIN on another PC: Remote Desktop > Connect "
                       "to a PC outside your network)\n",
                       s.node.tarn_id);
  }
  const client::RemoteStatus& r = s.remote;
  for (const client::SessionStatus& sess : r.sessions) {
    std::string peer = sess.peer;
    if (!sess.who.empty()) peer += " (" + sess.who + ")";
    out += sess.viewer ? fmt::format("session: viewing {}\n", peer)
                       : fmt::format("session: {} may view this PC\n", peer);
  }
  if (!r.enabled) {
    return out + "remote desktop: off — other devices cannot view or control this PC\n";
  }
  // Connected viewers take precedence over ready, so the waiting text appears only when there are
  // none and the service is not ready.
  if (r.active > 0) {
    out += fmt::format("remote desktop: on — {} connected now\n",
                       base::Counted(r.active, "viewer", "viewers"));
  } else if (r.ready) {
    out += "remote desktop: on — ready for viewers\n";
  } else {
    out += "remote desktop: on — waiting for someone to sign in at this PC (the tray shares the "
           "screen)\n";
  }
  // The service shows the PIN only to those who may act on this PC.
  if (!r.pin.empty()) {
    out += fmt::format("PIN: {} (it changes each time a viewer uses it)\n", r.pin);
  }
  if (r.unattended.empty()) return out + "unattended access: none\n";
  for (const client::RemoteGrant& g : r.unattended) {
    out += fmt::format("unattended access: {}\n", g.name);
  }
  return out;
}

base::Result<void> ShowPIN(const client::Local& local) {
  auto s = ReadStatus(local);
  if (!s) return base::Fail(s.error());
  // The switch is checked before the PIN, so that a PIN missing while remote control is off is not
  // blamed on the user's rights.
  if (!s->remote.enabled) {
    return base::Fail(
        base::Error("remote control is off on this PC: turn it on with 'tarnex remote on'"));
  }
  if (s->remote.pin.empty()) {
    return base::Fail(base::Error(
        "only an administrator or the user signed in at this PC can see the PIN"));
  }
  return WriteStdout(s->remote.pin + "\n");
}

}  // namespace

base::Result<void> Remote(std::span<const std::string> args) {
  LocalCommand cmd("remote");
  if (auto r = cmd.Parse(args); !r) return r;
  const client::Local& local = cmd.Local();
  const std::string word = cmd.Word(0);
  // "unattended" takes a device and on or off after it, three words in all; other words stand
  // alone. This runs before the word is recognised, so surplus words are refused first, even after
  // an unknown one.
  if (auto r = cmd.Takes(word == "unattended" ? 3 : 1); !r) return r;
  if (word.empty()) {
    auto s = ReadStatus(local);
    if (!s) return base::Fail(s.error());
    return WriteStdout(RemoteText(*s));
  }
  if (word == "id") {
    auto s = ReadStatus(local);
    if (!s) return base::Fail(s.error());
    if (s->node.tarn_id.empty()) {
      return base::Fail(base::Errorf("this PC has no Tarn ID yet: it gets one from {} as soon as "
                                     "it is online",
                                     HostOf(client::kBuiltinServerURL)));
    }
    return WriteStdout(s->node.tarn_id + "\n");
  }
  if (word == "on" || word == "off") return local.SetRemote(word == "on");
  if (word == "pin") return ShowPIN(local);
  if (word == "new-pin") {
    // The new PIN is not taken from this call; ShowPIN reads it from a fresh status, under the
    // same conditions as "pin".
    if (auto r = local.NewRemotePIN(); !r) return r;
    return ShowPIN(local);
  }
  if (word == "unattended") {
    const std::string on = cmd.Word(2);
    // Word gives an empty string for a missing word, so "unattended" with no device or no on/off
    // ends here, before the service is asked.
    if (on != "on" && on != "off") {
      return base::Fail(UsageError("usage: tarnex remote unattended <device> on|off"));
    }
    return local.SetUnattended(cmd.Word(1), on == "on");
  }
  return base::Fail(UsageError(std::string(kRemoteUsage)));
}

}  // namespace tarn::cli
