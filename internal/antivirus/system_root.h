// The system folder that holds Windows PowerShell when the environment names none.
#pragma once

#include <filesystem>
#include <string>

namespace tarn::antivirus {

std::string DefaultSystemRoot();

// Where Windows PowerShell lies under a system folder.
inline std::filesystem::path PowerShellUnder(const std::filesystem::path& system_root) {
  return system_root / "System32" / "WindowsPowerShell" / "v1.0" / "powershell.exe";
}

}  // namespace tarn::antivirus
