#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/base/unique_fd.h"
#include "internal/client/updates/installer.h"

namespace tarn::client {
namespace {

// What is kept of the installer's standard error: enough for its last lines.
constexpr size_t kErrorTail = 4096;
// The longest reason taken from it.
constexpr size_t kReasonLimit = 300;

// Reads what the pipe holds into the tail (standard error) or drops it (standard output);
// false at its end.
bool ReadSome(base::UniqueFd& fd, std::string* tail) {
  char buf[4096];
  const ssize_t n = read(fd.Get(), buf, sizeof buf);
  if (n <= 0) {
    fd.Reset();
    return false;
  }
  if (tail != nullptr) {
    tail->append(buf, static_cast<size_t>(n));
    if (tail->size() > kErrorTail) tail->erase(0, tail->size() - kErrorTail);
  }
  return true;
}

int Reap(int pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// The installer's output is read so that it never blocks on a full pipe: standard output is
// dropped (it keeps a log of its own), the end of standard error is kept. Gives the wait
// status, or none when `ctx` ended first: then the installer is ended with its process group.
std::optional<int> Watch(const base::Context& ctx, base::StartedProcess& p, std::string& err_tail) {
  base::UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, p.pid, 0)));
  p.in.Reset();
  if (!pidfd.Valid()) return Reap(p.pid);
  for (;;) {
    pollfd fds[] = {{p.out.Get(), POLLIN, 0},
                    {p.err.Get(), POLLIN, 0},
                    {pidfd.Get(), POLLIN, 0},
                    {ctx.DoneFd(), POLLIN, 0}};
    if (poll(fds, 4, -1) < 0 && errno != EINTR) break;
    if (fds[3].revents != 0) break;
    if (fds[0].revents != 0) ReadSome(p.out, nullptr);
    if (fds[1].revents != 0) ReadSome(p.err, &err_tail);
    if (fds[2].revents == 0) continue;
    // It has ended: what it wrote last is in the pipe already.
    pollfd err{p.err.Get(), POLLIN, 0};
    while (p.err.Valid() && poll(&err, 1, 0) > 0 && ReadSome(p.err, &err_tail)) {
    }
    return Reap(p.pid);
  }
  // Past its time or the service stops: an installer that goes on replacing the service has
  // carried on outside it by now, what is left here would hold the update up for good.
  (void)kill(-p.pid, SIGKILL);
  (void)Reap(p.pid);
  return std::nullopt;
}

// The last line with something on it, shown as one line of plain text.
std::string LastLine(std::string_view text) {
  std::string_view line;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view one = base::TrimSpace(text.substr(0, nl));
    if (!one.empty()) line = one;
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  constexpr std::string_view kErrorPrefix = "error: ";
  if (line.starts_with(kErrorPrefix)) line.remove_prefix(kErrorPrefix.size());
  std::string out;
  for (const char c : line.substr(0, kReasonLimit)) {
    const auto u = static_cast<unsigned char>(c);
    out += u < 0x20 || u == 0x7f ? ' ' : c;
  }
  return out;
}

}  // namespace

std::string_view UpdateOS() { return "linux"; }

bool InstalledBySetup(const platform::Registry& registry) {
  auto dir = registry.ReadString(platform::kTarnKey, "InstallDir");
  if (!dir || !*dir || (*dir)->empty()) return false;
  std::error_code ec;
  const auto exe = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) return false;
  const auto installed = std::filesystem::canonical(**dir, ec);
  return !ec && exe.parent_path() == installed;
}

base::Error InstallerFailure(int status, bool signal, std::string_view error_output) {
  if (signal) return base::Errorf("the installer ended by signal {}", status);
  const std::string why = LastLine(error_output);
  if (why.empty()) return base::Errorf("the installer ended with exit status {}", status);
  return base::Errorf("the installer failed: {}", why);
}

base::Result<base::Task> StartInstaller(const base::Context& ctx, const std::string& path,
                                        std::function<void(std::optional<base::Error>)> ended) {
  auto started = base::StartProcess(base::ProcessOptions{.argv = {path, "/S"}});
  if (!started) return base::Fail(started.error());
  auto p = std::make_shared<base::StartedProcess>(std::move(*started));
  return base::StartTask("update-installer", [ctx, p, ended = std::move(ended)] {
    std::string err_tail;
    const std::optional<int> status = Watch(ctx, *p, err_tail);
    if (!status || ctx.Done()) return;
    if (WIFSIGNALED(*status)) return ended(InstallerFailure(WTERMSIG(*status), true, err_tail));
    if (WIFEXITED(*status) && WEXITSTATUS(*status) != 0) {
      return ended(InstallerFailure(WEXITSTATUS(*status), false, err_tail));
    }
    ended(std::nullopt);
  });
}

}  // namespace tarn::client
