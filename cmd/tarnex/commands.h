// The commands of tarnex, one file per group: the connection commands (connection_commands.cpp),
// status (status_command.cpp), exit, via and share (route_commands.cpp), rename and debug
// (device_commands.cpp), the antivirus (antivirus_commands.cpp), the service host's commands
// (service_commands.cpp) and the console agent (remote_agent.cpp).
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

// down: disconnects through the service, keeping the identity.
base::Result<void> Down(std::span<const std::string> args);

// login: registers this PC with an account, through the service or by itself.
base::Result<void> LoginCommand(std::span<const std::string> args);

// logout: removes this PC from the network, through the service or by itself.
base::Result<void> Logout(std::span<const std::string> args);

// status [--json]: the connection, the features and the peers.
base::Result<void> StatusCommand(std::span<const std::string> args);

// exit [list | ID | off]: the public server this PC's internet traffic goes through.
base::Result<void> ExitCommand(std::span<const std::string> args);

// via [ID | off]: the device of the network whose internet connection this PC uses.
base::Result<void> ViaCommand(std::span<const std::string> args);

// share [on|off]: whether other devices may use this PC's network.
base::Result<void> ShareCommand(std::span<const std::string> args);

// rename NAME: this device's name on the network.
base::Result<void> Rename(std::span<const std::string> args);

// debug stacks: what every task of the running service is doing.
base::Result<void> Debug(std::span<const std::string> args);

// remote: this PC's remote desktop (remote_commands.cpp).
base::Result<void> Remote(std::span<const std::string> args);

// backup: this PC's backups, their snapshots and restores (backup_commands.cpp).
base::Result<void> Backup(std::span<const std::string> args);

// av, antivirus: the antivirus of this PC.
base::Result<void> Antivirus(std::span<const std::string> args);

// daemon: runs the daemon until the service manager stops it, or at a terminal until Ctrl+C.
base::Result<void> DaemonCommand(std::span<const std::string> args);

// service ACTION: registers, removes, starts, stops, restarts or queries the system's service.
base::Result<void> ServiceCommand(std::span<const std::string> args);

// remote-agent: serves one remote-desktop session over standard input and output.
base::Result<void> RemoteAgent(std::span<const std::string> args);

class ForegroundSignals;

// Fills the Config's password from the console when an e-mail is set and no password. A stop
// signal at the prompt ends the program by that signal, the terminal's mode put back first.
base::Result<void> PromptPassword(client::Config& cfg, const ForegroundSignals& signals);

// Writes the daemon's status record to the log as one line, "status: " and its JSON (a
// foreground daemon's answer to SIGUSR1), without its secrets.
void LogStatus(client::Daemon& d, const base::LogFn& log);

}  // namespace tarn::cli
