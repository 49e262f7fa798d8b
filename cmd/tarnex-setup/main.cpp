// NexlorTarn-Setup: installs, updates in place and removes NEXLOR Tarn on this PC, with a
// progress window in front of a user, silently for the service's updater, or from the
// uninstall entry.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cmd/tarnex-setup/install.h"
#include "cmd/tarnex-setup/payload.h"
#include "cmd/tarnex-setup/progress_window.h"
#include "cmd/tarnex-setup/setup_log.h"
#include "cmd/tarnex-setup/system.h"
#include "internal/msgbox/msgbox.h"
#include "internal/platform/service_control.h"
#include "internal/version/version.h"

namespace {

using namespace tarn;
using namespace tarn::setup;

constexpr std::string_view kSetupTitle = "NEXLOR Tarn Setup";

// A failed run's error goes to the log (unless the run outside the service logged it
// already); a silent run has nobody to show it to, so it goes to standard error too, for the
// program that started it (the service's updater).
int Failed(const base::LogFn& log, bool silent, const base::Error& err) {
  if (!base::Is(err, ErrOutsideRunFailed)) base::Logf(log, "error: {}", err);
  if (silent) fmt::print(stderr, "error: {}\n", err);
  return 1;
}

int Main(const std::vector<std::string>& args) {
  const Options opts = ParseOptions(args, TARN_SETUP_DEFAULT_SERVER);
  const Places places = Places::FromSettings();
  const base::LogFn log = OpenSetupLog(places.log);

  if (!IsElevated()) {
    if (auto r = RunElevated(args); !r) {
      msgbox::Error(std::string(kSetupTitle),
                    fmt::format("Setup needs administrator rights to install the network driver "
                                "and service.\n\n{}",
                                r.error()));
      return 1;
    }
    return 0;
  }
  // Started by the service's updater: stopping the service would end this run with it.
  if (InsideService()) {
    if (auto r = ContinueOutsideService(args); !r) return Failed(log, opts.silent, r.error());
    return 0;
  }

  const std::unique_ptr<Machine> machine = NewSystemMachine();
  auto own = platform::ProgramPath();
  const SetupEnv env{.places = places,
                     .payload = CarriedPrograms(),
                     .own_path = own ? *own : std::string(),
                     .version = ProgramVersion(),
                     .vendor_url = TARN_SETUP_VENDOR_URL,
                     .registry = platform::Registry::Machine(),
                     .machine = machine.get(),
                     .log = log};
  auto work = [&](const Progress& progress) {
    return opts.uninstall ? DoUninstall(env, opts, progress) : DoInstall(env, opts, progress);
  };

  base::Result<void> result;
  if (opts.silent) {
    result = work(nullptr);
  } else {
    const WindowOptions window{
        .uninstall = opts.uninstall,
        .version = env.version,
        .open_program = [&] {
          if (auto r = machine->StartForUser(places.Program(kAppProgram)); !r) {
            base::Logf(log, "start {} on the user's desktop: {}", kAppProgram, r.error());
          }
        }};
    WindowRun run = RunWithWindow(work, window);
    if (run.shown) {
      result = std::move(run.result);
    } else {
      result = work(nullptr);
      if (result) {
        msgbox::Info(std::string(kProduct),
                     opts.uninstall
                         ? "NEXLOR Tarn has been removed from this computer."
                         : "NEXLOR Tarn is installed. Open it from the Start menu or the tray "
                           "icon to log in.");
      }
    }
  }
  ReportToStarter(result);
  if (!result) {
    const int code = Failed(log, opts.silent, result.error());
    if (!opts.silent) {
      msgbox::Error(std::string(kSetupTitle),
                    fmt::format("Setup could not finish:\n\n{}\n\nLog: {}", result.error(),
                                places.log));
    }
    return code;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return Main(std::vector<std::string>(argv + 1, argv + argc));
}
