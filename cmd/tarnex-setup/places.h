// Where the installer puts the system on this PC, and the texts that name those places.
//
// Linux forms: the programs go into a folder under /opt, the service keeps its state in the
// system's state folder, the Start-menu shortcut is a desktop entry among the applications,
// the machine's start-up value an XDG autostart entry, the log lies in the temporary folder
// and the lock that lets one installer run at a time in the system's run-time folder. The
// setting TARN_SETUP_ROOT (default "/") puts every one of these files but the log under
// another root, so a test can install into a folder of its own.
//
// Thread-safety: plain values.
#pragma once

#include <string>
#include <string_view>

namespace tarn::setup {

inline constexpr std::string_view kProduct = "NEXLOR Tarn";
inline constexpr std::string_view kRootVariable = "TARN_SETUP_ROOT";

// The programs in the install folder.
inline constexpr std::string_view kServiceProgram = "tarnex";
inline constexpr std::string_view kTrayProgram = "tarnex-tray";
inline constexpr std::string_view kAppProgram = "tarnex-app";
inline constexpr std::string_view kSetupCopy = "NexlorTarn-Setup";

// The other files in the install folder, by their path below it: the antivirus back-end (the
// stand-in for Windows PowerShell, laid out where the service looks for it, with its signature
// database beside it) and the picture of the menu entry.
inline constexpr std::string_view kPowerShell =
    "windows/System32/WindowsPowerShell/v1.0/powershell.exe";
inline constexpr std::string_view kSignatures =
    "windows/System32/WindowsPowerShell/v1.0/tarn-test.ndb";
inline constexpr std::string_view kIcon = "nexlor-tarn.svg";

// The file name of the tray's start-at-sign-in entry, the machine's and each user's alike.
inline constexpr std::string_view kTrayAutostartFile = "nexlor-tarn-tray.desktop";

struct Places {
  std::string install_dir;
  std::string state_dir;  // the service's, removed on uninstall
  std::string shortcut;   // the desktop entry of the window program
  std::string autostart;  // the machine's start-up entry of the tray
  std::string log;
  std::string lock;  // held by the one installer that runs
  std::string local_api = "127.0.0.1:41821";  // where the service answers GET /status

  // The places under `root` ("/" for the machine's own).
  static Places Under(const std::string& root);
  // The places of this run: under the TARN_SETUP_ROOT setting.
  static Places FromSettings();

  // A program or another file of the install folder, by its path there.
  std::string Program(std::string_view name) const;
};

}  // namespace tarn::setup
