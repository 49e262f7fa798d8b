// The commands of tarnex, one file per group: the connection commands (connection_commands.cpp)
// and the service host's commands (service_commands.cpp).
#pragma once

#include <span>
#include <string>

#include "internal/base/error.h"
#include "internal/client/config.h"
#include "internal/client/daemon.h"

namespace tarn::cli {

// up: connects, logging in first when credentials are given; without the service it runs
// the daemon in the foreground until Ctrl+C.
base::Result<void> Up(std::span<const std::string> args);

// daemon: runs the daemon in the foreground until it is asked to stop.
base::Result<void> DaemonCommand(std::span<const std::string> args);

// Fills the Config's password from the console when an e-mail is set and no password.
base::Result<void> PromptPassword(client::Config& cfg);

// Writes the daemon's status record to the log as one line, "status: " and its JSON (a
// foreground daemon's answer to SIGUSR1).
void LogStatus(client::Daemon& d, const base::LogFn& log);

}  // namespace tarn::cli
