// The remote-agent command: the console agent process that the service starts in the
// session on the screen. It serves one remote-desktop session over standard input and output
// and logs to the file that --log names, which starts afresh once it has grown past 1 MiB.
#include <signal.h>

#include "cmd/tarnex/commands.h"
#include "cmd/tarnex/flags.h"
#include "cmd/tarnex/logger.h"
#include "internal/remote/console.h"

namespace tarn::cli {
namespace {

constexpr int64_t kAgentLogLimit = 1 << 20;

}  // namespace

base::Result<void> RemoteAgent(std::span<const std::string> args) {
  std::string name, log_path;
  FlagSet fs("remote-agent");
  fs.String("name", &name, "this PC's device name");
  fs.String("log", &log_path, "file to add messages to");
  if (auto r = fs.ParseOptionsOnly(args); !r) return r;
  ::signal(SIGPIPE, SIG_IGN);  // the service may go while the agent still writes to it
  base::LogFn log;
  if (!log_path.empty()) {
    if (auto file = OpenLogFile(log_path, kAgentLogLimit)) {
      log = FileLogger(std::make_shared<base::UniqueFd>(std::move(*file)), false);
    }
  }
  remote::RunConsoleAgent(name, log);
  return {};
}

}  // namespace tarn::cli
