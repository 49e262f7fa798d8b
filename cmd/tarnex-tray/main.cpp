// tarnex-tray: the service's icon in the notification area with its menu, one per user
// session, normally started at sign-in.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "TrayIcons.h"
#include "cmd/tarnex-tray/desktop_shell.h"
#include "cmd/tarnex-tray/remote_agent.h"
#include "cmd/tarnex-tray/tray.h"
#include "cmd/tarnex-tray/tray_options.h"
#include "internal/platform/user_desktop.h"
#include "internal/version/version.h"

namespace {

std::string OwnProgram() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : path.string();
}

int Main(int argc, char** argv) {
  using namespace tarn;
  std::vector<std::string> args(argv + 1, argv + argc);
  auto options = tray::ParseTrayOptions(args);
  if (!options) {
    std::fprintf(stderr, "%s\n%s", options.error().Text().c_str(), tray::TrayUsage().c_str());
    return 2;
  }
  const std::string server_url = tray::ResolveServerURL(options->server);

  // One tray per user session; a lock that cannot be made at all does not stop the tray.
  auto lock = platform::AcquireInstanceLock("nexlor-tarn-tray");
  if (lock && !lock->has_value()) return 0;

  auto shell = tray::DesktopShell::Open(embedded::TrayIcons());
  if (!shell) {
    std::fprintf(stderr, "%s\n", shell.error().Text().c_str());
    return 1;
  }
  tray::TrayConfig config{
      .local_api = options->local_api,
      .server_url = server_url,
      .version = ProgramVersion(),
      .own_program = OwnProgram(),
      .autostart_path = platform::UserAutostartPath(tray::kAutostartFile),
      .machine_autostart_paths = platform::MachineAutostartPaths(tray::kAutostartFile),
      .data_folder = platform::UserDataFolder(),
      .remote_agent = [](client::Local& local, std::function<std::string()> device_name,
                         std::stop_token stop) { tray::RemoteAgent(local, std::move(device_name), stop); },
  };
  auto tray = std::make_shared<tray::Tray>(std::move(config), **shell);
  (*shell)->OnClick([tray](tray::Event event) { tray->Click(std::move(event)); });
  // The X server went away: the viewers are told before the process ends.
  (*shell)->OnDisplayLost([tray] { tray->EndRemoteSessions(); });
  tray->Start();
  (*shell)->Run();
  // Quit: the viewers are told and the display's mode is put back; the other tasks may be
  // in a request or a dialog, and nothing is saved on the way out.
  tray->EndRemoteSessions();
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) { return Main(argc, argv); }
