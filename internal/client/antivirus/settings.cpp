/*
 * Loads and saves the settings of antivirus care as indented JSON in one file of the state folder.
 * Loading swallows its failures, while saving hands its error to the caller; an empty folder name
 * makes both do nothing.
 */
#include "internal/client/antivirus/settings.h"

#include <filesystem>

#include "internal/base/files.h"

namespace tarn::client {
namespace {

std::string SettingsPath(const std::string& state_dir) {
  return (std::filesystem::path(state_dir) / kAVSettingsFile).string();
}

}  // namespace

void LoadAVSettings(const std::string& state_dir, AVSettings& into) {
  if (state_dir.empty()) return;
  auto text = base::ReadFileIfExists(SettingsPath(state_dir));
  // The first test catches a failed read, the second a missing file.
  if (!text || !*text) return;
  auto value = base::json::Parse(**text);
  if (!value) return;
  (void)base::json::FromValue(*value, into);
}

base::Result<void> SaveAVSettings(const std::string& state_dir, const AVSettings& settings) {
  if (state_dir.empty()) return {};
  return base::WriteFileAtomic(SettingsPath(state_dir),
                               base::json::Encode(settings, {.indent = 2}) + "\n", 0600);
}

}  // namespace tarn::client
