// The console agent on Linux: a child process of the service on the display of the session
// that is on the screen (DISPLAY and XAUTHORITY set for it), in a process group of its own.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "internal/base/fd_stream.h"
#include "internal/base/process.h"
#include "internal/remote/console.h"

namespace tarn::remote {
namespace {

// Waits up to `limit` for the process to end and reaps it; false when it is still running.
bool WaitForEnd(int pid, std::chrono::milliseconds limit) {
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) break;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::milliseconds(0)) {
      if (pidfd >= 0) close(pidfd);
      return false;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      poll(&p, 1, static_cast<int>(ms));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(ms, 10)));
    }
  }
  if (pidfd >= 0) close(pidfd);
  return true;
}

class LinuxConsoleAgent : public ConsoleAgent {
 public:
  LinuxConsoleAgent(int pid, platform::DisplaySession session,
                    std::shared_ptr<base::Stream> pipes, platform::Registry registry)
      : pid_(pid),
        session_(std::move(session)),
        pipes_(std::move(pipes)),
        registry_(std::move(registry)) {}
  ~LinuxConsoleAgent() override { Close(); }

  base::Result<size_t> Read(std::span<uint8_t> out) override { return pipes_->Read(out); }
  base::Result<void> Write(base::ByteView data) override { return pipes_->Write(data); }

  void Close() override {
    std::call_once(once_, [this] {
      pipes_->Close();  // the agent reads the end of its input and ends its session
      if (!WaitForEnd(pid_, kAgentEndWait)) {
        kill(-pid_, SIGKILL);
        WaitForEnd(pid_, std::chrono::hours(1));
      }
    });
  }

  bool Moved() override {
    auto now = platform::ActiveDisplaySession(registry_);
    return now && *now != session_;
  }

 private:
  const int pid_;
  const platform::DisplaySession session_;
  const std::shared_ptr<base::Stream> pipes_;
  const platform::Registry registry_;
  std::once_flag once_;
};

}  // namespace

base::Result<std::shared_ptr<ConsoleAgent>> StartConsoleAgent(
    const std::string& program, const std::vector<std::string>& args,
    const platform::Registry& registry) {
  auto session = platform::ActiveDisplaySession(registry);
  if (!session) return base::Fail(session.error());
  base::ProcessOptions opts{.argv = {program}, .env = platform::DisplayEnvironment(*session)};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  auto started = base::StartProcess(opts);
  if (!started) return base::Fail(base::Errorf("start the agent: {}", started.error()));
  started->err.Reset();  // the agent's standard error goes nowhere
  auto pipes = base::NewPipeStream(started->out.Release(), started->in.Release());
  return std::make_shared<LinuxConsoleAgent>(started->pid, std::move(*session),
                                             std::move(pipes), registry);
}

std::shared_ptr<base::Stream> StdioStream() {
  // A viewer gone from the other end of standard output must end the session, not the
  // program.
  signal(SIGPIPE, SIG_IGN);
  return base::NewPipeStream(STDIN_FILENO, STDOUT_FILENO);
}

}  // namespace tarn::remote
