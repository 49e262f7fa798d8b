/*
 * Works out which of the user's standard folders exist under their present paths. UserHomeFolders
 * gathers the environment values and the user-dirs.dirs text and hands them to FindHomeFolders,
 * which parses the text into a map from key to path and keeps the candidates that are directories.
 * Nothing is cached, so a folder made or moved between two calls shows up in the second.
 */
#include "cmd/tarnex-app/home_folders.h"

#include <array>
#include <filesystem>
#include <map>
#include <utility>

#include "internal/base/process.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"

namespace tarn::app {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kFolders{{
    {"Desktop", "XDG_DESKTOP_DIR"},
    {"Documents", "XDG_DOCUMENTS_DIR"},
    {"Pictures", "XDG_PICTURES_DIR"},
    {"Downloads", "XDG_DOWNLOAD_DIR"},
    {"Videos", "XDG_VIDEOS_DIR"},
    {"Music", "XDG_MUSIC_DIR"},
}};

// The entries of a user-dirs.dirs file: lines KEY="VALUE" where the value is "$HOME/..." or an
// absolute path, with backslash escapes.
std::map<std::string, std::string, std::less<>> ParseUserDirs(std::string_view text,
                                                              const std::string& home) {
  std::map<std::string, std::string, std::less<>> dirs;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = base::TrimSpace(text.substr(0, end));
    // The last line may lack a newline; npos + 1 would wrap to 0 and parse the same text forever.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const size_t eq = line.find('=');
    if (line.starts_with('#') || eq == std::string_view::npos) continue;
    std::string_view value = line.substr(eq + 1);
    // The size test keeps a lone quote from counting as both the opening and the closing one.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    std::string path;
    // With home /home/ana, "$HOME/Bilder" gives /home/ana/Bilder. Home is copied as it is; only
    // the rest goes through the unescaping below.
    if (value.starts_with("$HOME")) {
      path = home;
      value.remove_prefix(5);
    } else if (!value.starts_with('/')) {
      continue;
    }
    for (size_t i = 0; i < value.size(); ++i) {
      // A backslash at the very end has nothing to escape and is kept.
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      path += value[i];
    }
    dirs[std::string(base::TrimSpace(line.substr(0, eq)))] = path;
  }
  return dirs;
}

bool IsFolder(const std::string& path) {
  // The error_code overload returns false for a missing or unreadable path instead of throwing.
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

}  // namespace

std::optional<std::vector<HomeFolder>> FindHomeFolders(const std::string& home,
                                                       std::string_view user_dirs,
                                                       const std::string& one_drive) {
  if (home.empty()) return std::nullopt;
  const auto dirs = ParseUserDirs(user_dirs, home);
  std::vector<HomeFolder> found;
  for (const auto& [name, key] : kFolders) {
    auto it = dirs.find(key);
    std::string path = it != dirs.end() ? it->second : home + "/" + std::string(name);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // "$HOME/" has lost its trailing slash by now, so it equals home and counts as turned off.
    if (path == home || !IsFolder(path)) continue;
    found.push_back({std::string(name), path});
  }
  if (!one_drive.empty() && IsFolder(one_drive)) found.push_back({"OneDrive", one_drive});
  if (found.empty()) return std::nullopt;
  return found;
}

std::optional<std::vector<HomeFolder>> UserHomeFolders() {
  const std::string home = base::EnvValue("HOME");
  std::string config = base::EnvValue("XDG_CONFIG_HOME");
  if (config.empty() || config.front() != '/') config = home + "/.config";
  auto text = base::ReadFileIfExists(config + "/user-dirs.dirs");
  // A missing file and a failed read both become empty text, which selects the default names under
  // home.
  const std::string user_dirs = text && *text ? **text : "";
  return FindHomeFolders(home, user_dirs, base::EnvValue("OneDrive"));
}

}  // namespace tarn::app
