// tarnex: the command line of NEXLOR Tarn. Each row of the table is one command (no function
// yet: not part of this build); the groups live in files of their own.
#include <vector>

#include "cmd/tarnex/command.h"
#include "cmd/tarnex/commands.h"
#include "cmd/tarnex/remote_agent.h"
#include "cmd/tarnex/update_command.h"

namespace {

using tarn::cli::Command;

// The agent's command reads the words itself and gives its exit status.
tarn::base::Result<void> RemoteAgent(std::span<const std::string> args) {
  std::vector<char*> words;
  for (const std::string& a : args) words.push_back(const_cast<char*>(a.c_str()));
  return tarn::cli::ExitWith(
      tarn::cmd::RemoteAgentCommand(static_cast<int>(words.size()), words.data()));
}

const Command kCommands[] = {
    {"up", tarn::cli::Up},
    {"down", nullptr},
    {"login", nullptr},
    {"logout", nullptr},
    {"status", nullptr},
    {"exit", nullptr},
    {"via", nullptr},
    {"share", nullptr},
    {"rename", nullptr},
    {"update", tarn::cli::UpdateCommand},
    {"debug", nullptr},
    {"remote", nullptr},
    {"backup", nullptr},
    {"av", nullptr},
    {"antivirus", nullptr},
    {"daemon", tarn::cli::DaemonCommand},
    {"service", nullptr},
    {"remote-agent", RemoteAgent},
};

}  // namespace

int main(int argc, char** argv) { return tarn::cli::Dispatch(kCommands, argc, argv); }
