// What in-app updates need of the system they run on: the feed's word for it, whether this
// program can be replaced by an update, and starting the downloaded installer. Plain
// functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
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
// returned task watches it and logs how it ended; it ends then, or when `ctx` ends (the
// installer runs on).
base::Result<base::Task> StartInstaller(const base::Context& ctx, const std::string& path,
                                        const base::LogFn& log);

}  // namespace tarn::client
