/*
 * Works out the paths of an installation, all but the log placed below one root folder, so a run
 * can be pointed at a folder of its own.
 */
#include "cmd/tarnex-setup/places.h"

#include <cstdlib>
#include <filesystem>

#include "internal/platform/user_desktop.h"

namespace tarn::setup {
namespace {

std::string Join(const std::string& root, std::string_view absolute) {
  std::filesystem::path p(root);
  // relative_path drops the leading slash; otherwise the absolute right side would replace the
  // root. Root `/tmp/t` with `/opt/nexlor-tarn` gives `/tmp/t/opt/nexlor-tarn`.
  return (p / std::filesystem::path(absolute).relative_path()).lexically_normal().string();
}

std::string TempFolder() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

}  // namespace

Places Places::Under(const std::string& root) {
  return {.install_dir = Join(root, "/opt/nexlor-tarn"),
          .state_dir = Join(root, "/var/lib/nexlor-tarn"),
          .shortcut = Join(root, "/usr/share/applications/nexlor-tarn.desktop"),
          .autostart = Join(root, platform::MachineAutostartPath(kTrayAutostartFile)),
          .log = (std::filesystem::path(TempFolder()) / "NexlorTarn-Setup.log").string(),
          .lock = Join(root, "/run/NexlorTarn-Setup.lock")};
}

Places Places::FromSettings() {
  const char* root = std::getenv(std::string(kRootVariable).c_str());
  // An empty variable counts as unset, and the root `/` then leaves the system's own paths
  // unchanged.
  return Under(root != nullptr && *root != '\0' ? root : "/");
}

std::string Places::Program(std::string_view name) const {
  return (std::filesystem::path(install_dir) / name).string();
}

}  // namespace tarn::setup
