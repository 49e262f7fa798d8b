#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "internal/base/process.h"
#include "internal/base/unique_fd.h"
#include "internal/client/updates/installer.h"

namespace tarn::client {
namespace {

// The installer's output is read and dropped (it keeps a log of its own), so that it never
// blocks on a full pipe; its end is logged.
void Watch(const base::Context& ctx, base::StartedProcess& p, const base::LogFn& log) {
  base::UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, p.pid, 0)));
  p.in.Reset();
  char scratch[4096];
  for (;;) {
    pollfd fds[] = {{p.out.Get(), POLLIN, 0},
                    {p.err.Get(), POLLIN, 0},
                    {pidfd.Get(), POLLIN, 0},
                    {ctx.DoneFd(), POLLIN, 0}};
    if (poll(fds, 4, -1) < 0 && errno != EINTR) return;
    if (fds[3].revents != 0) return;  // the daemon stops: the installer carries on alone
    for (int i = 0; i < 2; ++i) {
      base::UniqueFd& fd = i == 0 ? p.out : p.err;
      if (fds[i].revents != 0 && read(fd.Get(), scratch, sizeof scratch) <= 0) fd.Reset();
    }
    if (fds[2].revents != 0 || pidfd.Get() < 0) break;
  }
  int status = 0;
  while (waitpid(p.pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    base::Logf(log, "update: the installer ended with exit status {}", WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    base::Logf(log, "update: the installer ended by signal {}", WTERMSIG(status));
  }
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

base::Result<base::Task> StartInstaller(const base::Context& ctx, const std::string& path,
                                        const base::LogFn& log) {
  auto started = base::StartProcess(base::ProcessOptions{.argv = {path, "/S"}});
  if (!started) return base::Fail(started.error());
  auto p = std::make_shared<base::StartedProcess>(std::move(*started));
  return base::StartTask("update-installer", [ctx, p, log] { Watch(ctx, *p, log); });
}

}  // namespace tarn::client
