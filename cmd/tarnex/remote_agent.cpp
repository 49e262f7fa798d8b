#include "cmd/tarnex/remote_agent.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "internal/base/unique_fd.h"
#include "internal/remote/console.h"

namespace tarn::cmd {
namespace {

// A log file that starts afresh once it has grown past this.
constexpr off_t kLogLimit = 1 << 20;

struct Options {
  std::string name;
  std::string log;
};

// --name and --log, each as "--opt value" or "--opt=value" (one or two dashes).
bool Parse(int argc, char** argv, Options& o) {
  for (int i = 0; i < argc; ++i) {
    std::string_view word = argv[i];
    if (!word.starts_with("-")) return false;
    word.remove_prefix(word.starts_with("--") ? 2 : 1);
    std::string value;
    if (const size_t eq = word.find('='); eq != std::string_view::npos) {
      value = word.substr(eq + 1);
      word = word.substr(0, eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return false;
    }
    if (word == "name") {
      o.name = value;
    } else if (word == "log") {
      o.log = value;
    } else {
      return false;
    }
  }
  return true;
}

// The log file, opened for appending (emptied first when over the limit), or none.
base::UniqueFd OpenLog(const std::string& path) {
  if (path.empty()) return {};
  struct stat st{};
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  flags |= stat(path.c_str(), &st) == 0 && st.st_size > kLogLimit ? O_TRUNC : O_APPEND;
  return base::UniqueFd(open(path.c_str(), flags, 0600));
}

// Lines as "2006/01/02 15:04:05 message", local time.
base::LogFn FileLog(std::shared_ptr<base::UniqueFd> file) {
  auto mu = std::make_shared<std::mutex>();
  return [file, mu](std::string_view message) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    std::string line = stamp + std::string(message);
    if (!line.ends_with('\n')) line += '\n';
    std::lock_guard lock(*mu);
    (void)!write(file->Get(), line.data(), line.size());
  };
}

}  // namespace

int RemoteAgentCommand(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);  // standard error may lead nowhere
  Options o;
  if (!Parse(argc, argv, o)) {
    fmt::print(stderr,
               "Usage: tarnex remote-agent [--name NAME] [--log FILE]\n"
               "  --name  this PC's device name\n"
               "  --log   file to add messages to\n");
    return 2;
  }
  auto file = std::make_shared<base::UniqueFd>(OpenLog(o.log));
  remote::RunConsoleAgent(o.name, file->Valid() ? FileLog(file) : base::LogFn());
  return 0;
}

}  // namespace tarn::cmd
