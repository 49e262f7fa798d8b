// What in-app updates need of the system they run on: the feed's word for it, whether this
// program can be replaced by an update, and starting the downloaded installer. Plain
// functions; safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/task.h"
#include "internal/platform/registry.h"

namespace tarn::client {

// The member of the update feed that this system installs ("windows", "linux").
std::string_view UpdateOS();

// Whether the running program is the one our installer put in place (its install folder is in
// the registry's InstallDir), so that the installer of a newer version can replace it.
bool InstalledBySetup(const platform::Registry& registry);

// The text of the refusal to install where InstalledBySetup is false.
inline constexpr std::string_view kNotInstalledBySetup =
    "this copy of NEXLOR Tarn was not installed by its installer and cannot update itself; "
    "install the new version from the download page";

// Starts the installer at `path` with the single argument "/S" and does not wait for it. The
// returned task watches it until it ends or `ctx` ends (then the installer is ended with its
// process group), and
// tells `ended` when it ended while this program still runs: none when it reported success
// (exit status 0), else why it failed (another exit status or a signal), with the last line it
// wrote to its standard error.
base::Result<base::Task> StartInstaller(const base::Context& ctx, const std::string& path,
                                        std::function<void(std::optional<base::Error>)> ended);

// Why an installer failed: its exit status (or the signal that ended it when `signal` is
// set) and the last line of its standard error (an "error: " before it left out).
base::Error InstallerFailure(int status, bool signal, std::string_view error_output);

}  // namespace tarn::client
