// The user's standard folders that the backup view offers as chips: Desktop, Documents,
// Pictures, Downloads, Videos and Music where they are (the XDG user folders, which the user
// may have moved or renamed), then a OneDrive folder named by the environment.
//
// Thread-safety: pure functions over the arguments and the file system.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/tarnex-app/host_functions.h"

namespace tarn::app {

// The folders that exist, in that order; none when `home` is empty or no folder exists.
// `user_dirs` is the text of the user's user-dirs.dirs file (empty when there is none); a
// folder it does not name is the name under `home`, and one it sets to `home` itself is
// turned off. `one_drive` is the value of the environment's OneDrive, empty when unset.
std::optional<std::vector<HomeFolder>> FindHomeFolders(const std::string& home,
                                                       std::string_view user_dirs,
                                                       const std::string& one_drive);

// The same for this process: $HOME, the user-dirs.dirs of the configuration folder
// ($XDG_CONFIG_HOME, else ~/.config) and $OneDrive.
std::optional<std::vector<HomeFolder>> UserHomeFolders();

}  // namespace tarn::app
