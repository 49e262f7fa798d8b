// On Linux the PowerShell stand-in is laid out under a folder of its own in the shape of a
// Windows system folder: "windows" beside the program where the installer puts it, and in
// the build tree under windows/ of the build folder.
#include <unistd.h>

#include <array>
#include <filesystem>
#include <system_error>

#include "internal/antivirus/system_root.h"

namespace tarn::antivirus {
namespace {

namespace fs = std::filesystem;

fs::path InstalledRoot() {
  std::array<char, 4096> exe{};
  const ssize_t n = readlink("/proc/self/exe", exe.data(), exe.size() - 1);
  if (n <= 0) return {};
  return fs::path(std::string(exe.data(), static_cast<size_t>(n))).parent_path() / "windows";
}

bool HoldsPowerShell(const fs::path& root) {
  std::error_code ec;
  return !root.empty() && fs::is_regular_file(PowerShellUnder(root), ec);
}

}  // namespace

std::string DefaultSystemRoot() {
  const fs::path installed = InstalledRoot();
  if (HoldsPowerShell(installed)) return installed.string();
#ifdef TARN_BUILD_WINDOWS_ROOT
  if (HoldsPowerShell(TARN_BUILD_WINDOWS_ROOT)) return TARN_BUILD_WINDOWS_ROOT;
#endif
  return installed.string();
}

}  // namespace tarn::antivirus
