// Where this PC's backups go and the checks of the user's choices: the folders to back up, a
// local backup folder (a second drive, a network share) and the store service of another
// device of the network. Paths follow the file system of this PC: cleaned full paths, compared
// with the path rules of the manifests (without letter case for Windows paths). Pure functions
// over the file system; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/client/state_records.h"
#include "internal/client/user_text.h"
#include "internal/control/node.h"

namespace tarn::client {

// The name of the file that proves a folder can be written.
inline constexpr std::string_view kWriteTestFile = ".tarnex-write-test";

// Where backups are kept: a folder of this PC, or the store service of a device.
struct BackupPlace {
  std::string local;  // the folder; empty for a device
  control::Node node;
  std::optional<LocalUser> user;  // who chose the folder, as whom it is used; none: the service

  bool Local() const { return !local.empty(); }
  // The folder, or the device's name: every message and log line names a place so.
  std::string String() const { return Local() ? local : node.name; }
};


// The text in lower case (ASCII letters).
std::string LowerCase(std::string text);

// The path with separators unified, "." and ".." resolved and no trailing separator.
std::string CleanPath(std::string_view path);

// Trimmed and cleaned, without empty or "." results and without a folder seen before (by its
// path key); the first spelling is kept, in the given order.
std::vector<std::string> CleanFolders(const std::vector<std::string>& folders);

// Whether path equals root or lies inside it.
bool InsidePath(std::string_view path, std::string_view root);

// Whether a local backup folder can be used now; makes it (mode 0700) when its parent exists.
base::Result<void> LocalReady(const std::string& path);

// The checks of a local backup folder when backup is switched on: a full path, no folder to
// back up inside it, ready, writable.
base::Result<void> CheckLocalTarget(const std::string& target,
                                    const std::vector<std::string>& folders);

// Writes and removes kWriteTestFile in the folder: "cannot write to DIR: ..." on failure.
base::Result<void> WriteTest(const std::string& dir);

// Makes the folder with every missing parent, the folder itself with `mode`; an existing
// folder is left as it is. "cannot create DIR: ..." on failure.
base::Result<void> MakeFolder(const std::string& dir, int mode);

// The base URL of a device's store service.
std::string TargetBase(const control::Node& node);

}  // namespace tarn::client
