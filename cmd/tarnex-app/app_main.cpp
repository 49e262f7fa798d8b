#include "cmd/tarnex-app/app_main.h"

#include <cstdio>
#include <filesystem>

#include "cmd/tarnex-app/app_options.h"
#include "cmd/tarnex-app/app_window.h"
#include "cmd/tarnex-app/navigation_rules.h"
#include "internal/msgbox/msgbox.h"
#include "internal/platform/user_desktop.h"

namespace tarn::app {
namespace {

constexpr char kInstanceName[] = "NexlorTarnApp";

constexpr char kNoWindowText[] =
    "NEXLOR Tarn could not open its window on this desktop.\n\n"
    "Its page opens in your web browser instead.\n\n"
    "The network keeps working from the tray icon meanwhile.";

}  // namespace

int RunApp(const std::vector<std::string>& args, const std::string& probe_script) {
  auto opts = ParseAppOptions(args);
  if (!opts) {
    std::fprintf(stderr, "tarnex-app: %s\n%s", opts.error().Text().c_str(), AppUsage().c_str());
    return 2;
  }
  if (opts->help) {
    std::fputs(AppUsage().c_str(), stderr);
    return 0;
  }
  // A second start ends at once and quietly; the lock is held until we end. A lock that
  // cannot be made at all does not keep the window closed.
  auto lock = platform::AcquireInstanceLock(kInstanceName);
  if (lock && !lock->has_value()) return 0;

  const std::string page = PageAddress(opts->local_api);
  // The page shows its own "not running" panel until the service answers.
  WaitForService(opts->local_api);

  const std::string data = platform::UserDataFolder() + "/webview";
  std::error_code ec;
  std::filesystem::create_directories(data, ec);

  auto window = AppWindow::Create({.page_address = page, .data_folder = data,
                                   .probe_script = probe_script});
  if (!window) {
    msgbox::Info("NEXLOR Tarn", kNoWindowText);
    (void)platform::OpenInBrowser(page);
    return 0;
  }
  (*window)->Run();
  return 0;
}

}  // namespace tarn::app
