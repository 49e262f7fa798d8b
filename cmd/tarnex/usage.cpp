/*
 * Builds the help text from a table, one line per row in the table's order, between a fixed
 * heading and the common flags. FormLine lays out a single row and Usage joins them, so adding or
 * rewording a command form means editing the table alone. The default state directory is asked for
 * when the text is built, not written into it.
 */
#include "cmd/tarnex/usage.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "internal/client/state.h"

namespace tarn::cli {
namespace {

// The column where descriptions start (the 60th character of the line).
constexpr size_t kDescriptionColumn = 59;

struct Form {
  std::string_view word;  // padded to eight characters when `padded`
  std::string_view rest;
  std::string_view description;
  // Lines up the arguments of the forms that set it: "up" and "login" both start theirs eight
  // characters after the word begins. Without it a single space separates word and arguments.
  bool padded = false;
};

// The array's size is deduced from the rows. A word may appear in several of them, as remote does,
// one per form.
constexpr std::array kForms = {
    Form{"up", "[--server URL --email E --name NAME]",
         "connect (logs in first when credentials are given)", true},
    Form{"down", "", "disconnect, keep the identity"},
    Form{"login", "--server URL --email E [--password P] [--name NAME]",
         "register with your NEXLOR Tarn account", true},
    Form{"logout", "", "remove this device from the network"},
    Form{"status", "[--json]", "show connection and peers"},
    Form{"exit", "[list | ID | off]", "public server: show it, list locations, use one, switch off"},
    Form{"backup", "[now | snapshots | restore SNAP PATH... [--to DIR]]",
         "Tarn Backup: status, run now, list versions, restore"},
    Form{"via", "[ID | off]", "use another device's internet and network, or stop"},
    Form{"share", "on|off", "let other devices use this PC's network"},
    Form{"remote", "[on|off]", "Tarn Remote Desktop: let other devices view and control this PC"},
    Form{"remote", "pin|new-pin", "show this PC's PIN, or make a new one"},
    Form{"remote", "id", "show this PC's Tarn ID (others connect with it and the PIN)"},
    Form{"remote", "unattended <device> on|off", "let a device connect at any time without the PIN"},
    Form{"av", "[scan [quick|full|FOLDER] | update | realtime | remove | auto on|off]",
         "Tarn Antivirus (Microsoft Defender)"},
    Form{"rename", "NAME", "change this device's name"},
    Form{"update", "[check | install | auto on|off]", "in-app updates"},
    Form{"debug", "stacks", "print what every part of the running service is doing (for support)"},
    Form{"daemon", "", "run the daemon in the foreground (the service runs this)"},
    Form{"service", "install|uninstall|start|stop|restart|status", ""},
    Form{"version", "", ""},
};

std::string FormLine(const Form& f) {
  std::string form(f.word);
  if (f.padded) {
    form = fmt::format("{:<8}{}", f.word, f.rest);
  } else if (!f.rest.empty()) {
    form += " " + std::string(f.rest);
  }
  std::string out = "  tarnex " + form;
  // Returns before the padding is added, so a form without a description has no trailing spaces.
  if (f.description.empty()) return out + "\n";
  // "  tarnex down" is 13 characters and gets 46 spaces to reach column 59. The login form is
  // already 68 long, so its description follows after three spaces, out of line with the others
  // but still on the same row.
  out += out.size() < kDescriptionColumn ? std::string(kDescriptionColumn - out.size(), ' ')
                                         : std::string(3, ' ');
  return out + std::string(f.description) + "\n";
}

}  // namespace

std::string Usage() {
  std::string out = "NEXLOR Tarn client\n\nUsage:\n";
  for (const Form& f : kForms) out += FormLine(f);
  out += fmt::format(
      "\nCommon flags: --state-dir DIR (default: {}), --local-api ADDR, --verbose\n",
      client::DefaultStateDir());
  return out;
}

}  // namespace tarn::cli
