/*
 * Spawns programs with posix_spawnp, with pipes for their standard streams, and drives one to its
 * end in a poll loop. RunProcess builds on StartProcess: it feeds the input, collects the output
 * and watches for the program's exit, the context and the time limit together, so that waiting for
 * one does not hide the others. After the loop the order is fixed: a kill if the run was stopped,
 * a last read of the pipes, then waitpid, which frees the pid.
 */
#include <cstdlib>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/base/process.h"
#include "internal/base/system_error.h"
#include "internal/base/unique_fd.h"

extern char** environ;

namespace tarn::base {
namespace {


struct Pipe {
  UniqueFd read, write;
};

// Close-on-exec keeps these ends out of programs that other threads start meanwhile; the dup2
// copies made in the child do not carry the flag.
Result<Pipe> MakePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail(ErrnoError("pipe"));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Merges by name in a map, so an entry of opts.env replaces the inherited one and each name comes
// out once, sorted. The split is at the first '=': "A=b=c" is A with the value "b=c".
std::vector<std::string> Environment(const ProcessOptions& opts) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    const size_t eq = kv.find('=');
    if (eq != std::string_view::npos) env[std::string(kv.substr(0, eq))] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : opts.env) env[k] = v;
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// The pointers lead into v's strings, so v must outlive the result and stay unchanged. The closing
// null is the end mark that exec expects.
std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::string SignalText(int sig) {
  std::string text = strsignal(sig);
  // "Killed" becomes "killed". The cast matters because tolower is undefined for negative char
  // values.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return "signal: " + text;
}

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Reads what is there now; false at end of stream or on error.
bool Drain(int fd, std::string& into, size_t cap) {
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      // Past the cap the pipe is still emptied, or the program would block on a full one. With a
      // cap of 1000, 900 bytes held and 300 read, 100 are kept and 200 dropped.
      const size_t room = into.size() < cap ? cap - into.size() : 0;
      into.append(buf, std::min(room, static_cast<size_t>(n)));
      continue;
    }
    if (n < 0 && (errno == EINTR)) continue;
    // EAGAIN means the pipe is empty but still open; it needs a non-blocking descriptor, or the
    // read would wait here.
    return n < 0 && errno == EAGAIN;
  }
}

}  // namespace

Result<StartedProcess> StartProcess(const ProcessOptions& opts) {
  if (opts.argv.empty()) return Fail(Error("process: no program given"));
  auto in = MakePipe();
  auto out = MakePipe();
  auto err = MakePipe();
  if (!in || !out || !err) return Fail(Error("process: cannot make pipes"));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in->read.Get(), 0);
  if (!opts.inherit_output) {
    posix_spawn_file_actions_adddup2(&actions, out->write.Get(), 1);
    posix_spawn_file_actions_adddup2(&actions,
                                     opts.merge_output ? out->write.Get() : err->write.Get(), 2);
  }
  // File actions run in the order added, so this must follow the dup2 calls, which still need the
  // pipe ends it closes.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, opts.dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all_default;
  sigemptyset(&none);
  sigemptyset(&all_default);
  // Ignored signals and the signal mask survive an exec; without this reset a program could start
  // deaf to SIGTERM or SIGPIPE because this process is.
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&all_default, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all_default);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (opts.own_group) {
    posix_spawnattr_setpgroup(&attr, 0);  // its own group, so a kill reaches its children too
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> argv_copy = opts.argv;
  std::vector<std::string> env = Environment(opts);
  auto argv = CStrings(argv_copy);
  auto envp = CStrings(env);
  pid_t pid = -1;
  // posix_spawnp returns its error number instead of setting errno, hence the explicit rc below.
  const int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    return Fail(ErrnoError(fmt::format("exec: {:?}", opts.argv[0]), rc));
  }
  if (opts.inherit_output) return StartedProcess{.pid = pid, .in = std::move(in->write)};
  return StartedProcess{pid, std::move(in->write), std::move(out->read), std::move(err->read)};
}

ProcessResult RunProcess(const Context& ctx, const ProcessOptions& opts) {
  ProcessResult result;
  auto spawned = StartProcess(opts);
  if (!spawned) {
    result.error = spawned.error();
    return result;
  }
  const pid_t pid = spawned->pid;
  // A pidfd turns readable when the process exits, so poll can wait for that beside the pipes. If
  // it cannot be opened, the loop ends once both outputs have closed.
  UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  for (int fd : {spawned->in.Get(), spawned->out.Get(), spawned->err.Get()}) SetNonBlocking(fd);

  // A far-off end stands for "no limit"; an optional here trips a compiler false alarm.
  const auto until = std::chrono::steady_clock::now() +
                     opts.timeout.value_or(std::chrono::hours(24 * 365 * 100));
  size_t written = 0;
  // With nothing to send, closing at once lets a program that reads its input see the end.
  if (opts.stdin_data.empty()) spawned->in.Reset();
  std::optional<Error> stop_reason;
  bool exited = false;

  while (!exited && !stop_reason) {
    std::vector<pollfd> fds;
    if (spawned->in.Get() >= 0) fds.push_back({spawned->in.Get(), POLLOUT, 0});
    if (spawned->out.Get() >= 0) fds.push_back({spawned->out.Get(), POLLIN, 0});
    if (spawned->err.Get() >= 0) fds.push_back({spawned->err.Get(), POLLIN, 0});
    if (pidfd.Get() >= 0) fds.push_back({pidfd.Get(), POLLIN, 0});
    fds.push_back({ctx.DoneFd(), POLLIN, 0});
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // Rounding up keeps a rest of 0.3 ms from becoming a zero timeout that spins. The clamp cuts a
    // far-off end to about 24.8 days, after which the loop simply polls again.
    const int timeout_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT32_MAX));
    if (pidfd.Get() < 0 && spawned->out.Get() < 0 && spawned->err.Get() < 0) break;
    const int n = poll(fds.data(), fds.size(), timeout_ms);
    if (n < 0 && errno != EINTR) break;
    if (ctx.Done()) {
      stop_reason = *ctx.Err();
      break;
    }
    if (std::chrono::steady_clock::now() >= until) {
      stop_reason = KindErrorf(ErrProcessTimeout, "process timed out after {}",
                               FormatDuration(*opts.timeout));
      break;
    }
    for (const auto& p : fds) {
      // After an EINTR no revents are set, so the pass does nothing and poll is called again.
      if (p.revents == 0) continue;
      if (p.fd == spawned->in.Get()) {
        const ssize_t w = write(p.fd, opts.stdin_data.data() + written,
                                opts.stdin_data.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // A write error ends the feeding of input but not the run.
        if (w < 0 && errno != EAGAIN && errno != EINTR) spawned->in.Reset();
        if (written == opts.stdin_data.size()) spawned->in.Reset();
      } else if (p.fd == spawned->out.Get()) {
        if (!Drain(p.fd, result.out, opts.max_output)) spawned->out.Reset();
      } else if (p.fd == spawned->err.Get()) {
        if (!Drain(p.fd, result.err, opts.max_output)) spawned->err.Reset();
      } else if (p.fd == pidfd.Get()) {
        exited = true;
      }
    }
  }
  // The group's id is the child's pid, and a negative pid addresses the whole group. The child is
  // not reaped yet, so its number cannot belong to another process.
  if (stop_reason) kill(opts.own_group ? -pid : pid, SIGKILL);
  // Whatever the program wrote before it ended; a descendant that keeps the pipes open is not
  // waited for.
  if (spawned->out.Get() >= 0) Drain(spawned->out.Get(), result.out, opts.max_output);
  if (spawned->err.Get() >= 0) Drain(spawned->err.Get(), result.err, opts.max_output);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
  // Checked first because our own SIGKILL also sets term_signal, and would otherwise be reported
  // as "signal: killed" instead of the timeout or context error.
  if (stop_reason) {
    result.error = stop_reason;
  } else if (result.term_signal != 0) {
    result.error = Error(SignalText(result.term_signal));
  } else if (result.exit_code != 0) {
    result.error = Error(ErrExitStatus, fmt::format("exit status {}", result.exit_code))
                       .WithDetail(result.exit_code);
  }
  return result;
}

std::string EnvValue(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace tarn::base
