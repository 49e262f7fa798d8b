// What the desktop programs (the tray, the window, the installer) need of the signed-in user's
// desktop: one instance per user or session, the per-user folders, the start-at-sign-in entry
// and handing a web address to the user's own browser.
//
// Linux forms: the folders follow the XDG base directories; one instance is an exclusive lock
// on a file in the user's runtime folder, which the system drops with the process; the
// start-at-sign-in entry is an XDG autostart file (per user under the configuration folder,
// for every user under /etc/xdg/autostart); links are opened with xdg-open.
//
// Thread-safety: plain functions over the process environment and files; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/platform/file_lock.h"

namespace tarn::platform {

// The folder of the product's per-user files: "Nexlor Tarn" under the user's data folder
// ($XDG_DATA_HOME, else ~/.local/share).
std::string UserDataFolder();

// The user's runtime folder ($XDG_RUNTIME_DIR, else a folder of the user's own under /tmp).
std::string UserRuntimeFolder();

// Held while this process is the one instance of its name; released when it ends.
using InstanceLock = FileLock;

// Takes the instance lock `name` in the user's runtime folder: none when another process of
// this user holds it. An error when the lock file cannot be made at all (callers that must
// start anyway go on without the lock).
base::Result<std::optional<InstanceLock>> AcquireInstanceLock(std::string_view name);

// A start-at-sign-in entry: an autostart file that runs `command` (already quoted as the
// Exec key wants it) under the display name `name`. A hidden entry (Hidden=true) starts
// nothing: a user's hidden entry turns the machine's entry of the same name off for that user.
struct AutostartEntry {
  std::string name;
  std::string command;
  bool hidden = false;
};

// The per-user autostart file of `file_name` (such as "nexlor-tarn.desktop").
std::string UserAutostartPath(std::string_view file_name);
// The machine's autostart file of `file_name` that the installer writes, read by every
// user's desktop.
std::string MachineAutostartPath(std::string_view file_name);
// The machine's autostart files of `file_name` that the desktop looks at, most important
// first: one in each folder of $XDG_CONFIG_DIRS (else /etc/xdg).
std::vector<std::string> MachineAutostartPaths(std::string_view file_name);

// The entry of the file at `path`; none when there is no such file, or when it names no
// command and is not hidden.
base::Result<std::optional<AutostartEntry>> ReadAutostart(const std::string& path);
// Writes the entry (making its folder); replaces what was there.
base::Result<void> WriteAutostart(const std::string& path, const AutostartEntry& entry);
// Removes the entry; a missing file is no error.
base::Result<void> RemoveAutostart(const std::string& path);

// Whether the desktop starts the entry of a name when the user signs in. Of the files of
// that name, the user's and then the machine's in order, the first that exists decides: on
// when it names a command and is not hidden.
bool AutostartInForce(const std::string& user_path, const std::vector<std::string>& machine_paths);
// Turns the entry on or off for this user alone. On writes the user's file with `entry`;
// off removes it, or, when a machine's file would start the entry all the same, makes it a
// hidden entry that stands in for the machine's.
base::Result<void> SetUserAutostart(const std::string& user_path,
                                    const std::vector<std::string>& machine_paths, bool on,
                                    const AutostartEntry& entry);

// Quotes one argument for an autostart file's Exec key.
std::string QuoteExecArgument(std::string_view arg);

// Starts a program that runs on by itself; a thread of ours reaps it when it ends. Whether it
// started is reported, what it does after is not followed.
base::Result<void> StartReaped(std::vector<std::string> argv,
                               std::vector<std::pair<std::string, std::string>> env = {});

// Hands a web address to the user's default browser (xdg-open).
base::Result<void> OpenInBrowser(std::string_view url);

}  // namespace tarn::platform
