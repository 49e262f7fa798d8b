// The installer's work: installing (also over an older version, as an update) and removing
// the system. Each step reports its number and text to a progress function; the steps whose
// failure leaves the system unusable end the work with an error, every other failure is
// logged and passed over, so that running the installer again repairs a half installation.
// An update writes every new file before it stops the old version, and when a step that
// matters fails after that, it puts the old programs and their service back and starts them:
// a failed update leaves the PC as it was. An update keeps the control server that it is not
// given.
//
// Thread-safety: one installation or removal runs at a time on the machine (the places' lock;
// a second one waits for it), on the caller's task.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "cmd/tarnex-setup/machine.h"
#include "cmd/tarnex-setup/options.h"
#include "cmd/tarnex-setup/places.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/platform/registry.h"

namespace tarn::setup {

// The report of the work: the step's number (from 1) and its text.
using Progress = std::function<void(int step, std::string_view text)>;

// The programs the installer carries: (file name, bytes).
using Payload = std::span<const std::pair<std::string_view, std::string_view>>;

// Everything one run of the work uses.
struct SetupEnv {
  Places places;
  Payload payload;
  std::string own_path;  // the installer's own file, copied into the install folder
  std::string version;
  std::string vendor_url;
  platform::Registry registry;
  Machine* machine = nullptr;
  base::LogFn log;
};

// The service's readiness: this many tries, each followed by this wait when it failed.
inline constexpr int kServiceTries = 20;
inline constexpr base::Duration kServiceRetryWait = std::chrono::milliseconds(500);

// How long an installer waits for another one to finish, asking this often.
inline constexpr base::Duration kSetupLockWait = std::chrono::minutes(10);
inline constexpr base::Duration kSetupLockPoll = std::chrono::milliseconds(250);
inline constexpr std::string_view kWaitingForSetup =
    "Waiting for another NEXLOR Tarn Setup to finish\u2026";
inline constexpr std::string_view kSetupStillRunning =
    "another NEXLOR Tarn Setup is still running; try again when it has finished";

// The registry keys the installer writes.
inline constexpr std::string_view kNexlorKey = R"(HKLM\SOFTWARE\Nexlor)";
inline constexpr std::string_view kUninstallKey =
    R"(HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\NexlorTarn)";

// The service's own firewall rule, which the removal deletes with the installer's four.
inline constexpr std::string_view kFileSharingRule = "Nexlor Tarn file sharing";

base::Result<void> DoInstall(const SetupEnv& env, const Options& opts, const Progress& progress);
// Always succeeds: whatever fails is logged and passed over.
base::Result<void> DoUninstall(const SetupEnv& env, const Options& opts, const Progress& progress);

// Runs one program as the installer does (in the install folder, output logged on one
// entry "> program arguments" with the value after "--password" hidden).
CommandOutcome RunLogged(const SetupEnv& env, const std::string& folder, const std::string& program,
                         const std::vector<std::string>& args, std::string input = {});

// The netsh arguments that add the firewall rule `index` (0 to 3) for the service's program;
// `with_program` names the program in the rule where the firewall can match it.
std::vector<std::string> AddRuleArgs(size_t index, const std::string& program, bool with_program);
std::vector<std::string> DeleteRuleArgs(std::string_view name);
// The names of the four rules, in the order they are added.
std::span<const std::string_view> RuleNames();

}  // namespace tarn::setup
