// tarnex: the command line of NEXLOR Tarn. Each row of the table is one command (no function
// yet: not part of this build); the groups live in files of their own.
#include <vector>

#include "cmd/tarnex/command.h"
#include "cmd/tarnex/commands.h"
#include "cmd/tarnex/update_command.h"

namespace {

using tarn::cli::Command;

const Command kCommands[] = {
    {"up", tarn::cli::Up},
    {"down", tarn::cli::Down},
    {"login", tarn::cli::LoginCommand},
    {"logout", tarn::cli::Logout},
    {"status", tarn::cli::StatusCommand},
    {"exit", tarn::cli::ExitCommand},
    {"via", tarn::cli::ViaCommand},
    {"share", tarn::cli::ShareCommand},
    {"rename", tarn::cli::Rename},
    {"update", tarn::cli::UpdateCommand},
    {"debug", tarn::cli::Debug},
    {"remote", tarn::cli::Remote},
    {"backup", tarn::cli::Backup},
    {"av", tarn::cli::Antivirus},
    {"antivirus", tarn::cli::Antivirus},
    {"daemon", tarn::cli::DaemonCommand},
    {"service", tarn::cli::ServiceCommand},
    {"remote-agent", tarn::cli::RemoteAgent},
};

}  // namespace

int main(int argc, char** argv) { return tarn::cli::Dispatch(kCommands, argc, argv); }
