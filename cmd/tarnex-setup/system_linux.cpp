// This PC as the installer meets it on Linux: programs through the process runner, the
// firewall through the netsh stand-in, the service through systemd, processes through /proc
// and the user at the screen through the session manager.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "cmd/tarnex-setup/places.h"
#include "cmd/tarnex-setup/system.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/base/system_error.h"
#include "internal/base/task.h"
#include "internal/base/unique_fd.h"
#include "internal/control/http_client.h"
#include "internal/net/ip_addr.h"
#include "internal/netcfg/netsh.h"
#include "internal/platform/display_session.h"
#include "internal/platform/service_control.h"
#include "internal/platform/socket_owner.h"
#include "internal/platform/user_desktop.h"

namespace tarn::setup {
namespace fs = std::filesystem;
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kServiceUnit = "NexlorTarn.service";
// A program the installer runs may take this long (stopping the service waits for it).
constexpr auto kCommandLimit = 10min;
constexpr auto kReadyTryLimit = 2s;
// How long the old service may take to end with everything it started.
constexpr auto kStopLimit = 60s;
constexpr auto kKillLimit = 5s;
constexpr auto kPoll = 100ms;

bool SystemdRuns() {
  struct stat st{};
  return stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0;
}

// The processes whose program is the file at `path` (also one replaced since they started).
std::vector<pid_t> ProcessesOf(const std::string& path) {
  std::error_code ec;
  const fs::path want = fs::weakly_canonical(path, ec);
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == getpid()) continue;
    std::string exe = fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec).string();
    if (ec) continue;
    constexpr std::string_view kDeleted = " (deleted)";
    if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
    if (fs::path(exe) == want) found.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return found;
}

// The processes left in the service's control group, in every hierarchy there is (the
// manager may fail to end some when it stops the service, and lets them be).
std::vector<pid_t> LeftInService() {
  std::vector<pid_t> found;
  for (const char* root : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified", "/sys/fs/cgroup/systemd"}) {
    std::ifstream in(fmt::format("{}/system.slice/{}/cgroup.procs", root, kServiceUnit));
    for (long pid = 0; in >> pid;) {
      if (pid > 0 && pid != getpid()) found.push_back(static_cast<pid_t>(pid));
    }
  }
  return found;
}

base::Result<std::string> UnitState() {
  auto r = base::RunProcess(base::Context::Background(),
                            {.argv = {"systemctl", "show", std::string(kServiceUnit),
                                      "--property=ActiveState", "--value"},
                             .timeout = 10s});
  if (!r.Ok()) return base::Fail(base::Errorf("systemctl show: {}", *r.error));
  return std::string(base::TrimSpace(r.out));
}

// The environment of a program started for `user` in `session`: theirs alone, none of ours.
std::vector<std::string> UserEnvironment(const passwd& pw, const platform::DisplaySession& session) {
  std::vector<std::string> env = {
      fmt::format("HOME={}", pw.pw_dir), fmt::format("USER={}", pw.pw_name),
      fmt::format("LOGNAME={}", pw.pw_name), fmt::format("SHELL={}", pw.pw_shell),
      "PATH=/usr/local/bin:/usr/bin:/bin"};
  for (const auto& [name, value] : platform::DisplayEnvironment(session)) {
    env.push_back(fmt::format("{}={}", name, value));
  }
  const std::string runtime = fmt::format("/run/user/{}", pw.pw_uid);
  if (Exists(runtime)) {
    env.push_back("XDG_RUNTIME_DIR=" + runtime);
    if (Exists(runtime + "/bus")) env.push_back(fmt::format("DBUS_SESSION_BUS_ADDRESS=unix:path={}/bus", runtime));
  }
  return env;
}

class SystemMachine : public Machine {
 public:

  CommandOutcome Run(const Command& c) override {
    base::ProcessOptions opts{.argv = {c.program},
                              .dir = c.folder,
                              .stdin_data = c.input,
                              .timeout = std::chrono::duration_cast<base::Duration>(kCommandLimit),
                              .merge_output = true};
    opts.argv.insert(opts.argv.end(), c.args.begin(), c.args.end());
    base::ProcessResult r = base::RunProcess(base::Context::Background(), opts);
    return {.output = std::move(r.out), .error = std::move(r.error)};
  }

  CommandOutcome Netsh(const std::vector<std::string>& args) override {
    {
      std::lock_guard lock(mu_);
      if (!netsh_) netsh_ = netcfg::NewSystemNetsh();
    }
    netcfg::NetshResult r = netsh_->Run(base::Context::Background(), args);
    return {.output = std::move(r.output), .error = std::move(r.error)};
  }

  // Only the service's own listener counts: another account's program on its address while
  // the new service starts is no sign that setup is done.
  bool ServiceAnswers(const std::string& local_api) override {
    auto reply = probe_.Send(base::Context::Background(),
                             {.method = "GET",
                              .url = fmt::format("http://{}/status", local_api),
                              .max_reply = 0,
                              .check_connection = TheServiceListens});
    return reply && reply->code == 200;
  }

  static base::Result<void> TheServiceListens(const control::HttpConnection& c) {
    auto local = net::ParseAddr(c.local_ip);
    auto remote = net::ParseAddr(c.remote_ip);
    if (!local || !remote) return base::Fail(base::Error("the listener cannot be named"));
    auto owner = platform::PeerAccount({*local, static_cast<uint16_t>(c.local_port)},
                                       {*remote, static_cast<uint16_t>(c.remote_port)});
    if (!owner) return base::Fail(owner.error());
    if (!platform::MayBeTheService(*owner)) {
      return base::Fail(base::Errorf("user id {} listens there, not the service", *owner));
    }
    return {};
  }

  base::Result<void> AwaitServiceStopped() override {
    if (!SystemdRuns()) return {};
    const auto deadline = std::chrono::steady_clock::now() + kStopLimit;
    for (;;) {
      auto state = UnitState();
      if (!state) return base::Fail(state.error());
      if (*state == "inactive" || *state == "failed" || state->empty()) return EndLeftovers();
      if (std::chrono::steady_clock::now() >= deadline) {
        return base::Fail(base::Errorf("the service is still {} after {}", *state,
                                       base::FormatDuration(kStopLimit)));
      }
      std::this_thread::sleep_for(kPoll);
    }
  }

  // What the stopped service left running is ended here, as stopping it should have.
  static base::Result<void> EndLeftovers() {
    const auto deadline = std::chrono::steady_clock::now() + kKillLimit;
    for (;;) {
      const std::vector<pid_t> left = LeftInService();
      if (left.empty()) return {};
      if (std::chrono::steady_clock::now() >= deadline) {
        return base::Fail(base::Errorf("{} process(es) of the service did not end", left.size()));
      }
      for (pid_t pid : left) kill(pid, SIGKILL);
      std::this_thread::sleep_for(kPoll);
    }
  }

  void KillProgram(const std::string& path) override {
    for (pid_t pid : ProcessesOf(path)) kill(pid, SIGKILL);
    const auto deadline = std::chrono::steady_clock::now() + kKillLimit;
    while (!ProcessesOf(path).empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kPoll);
    }
  }

  bool ProgramRunning(const std::string& path) override { return !ProcessesOf(path).empty(); }

  base::Result<void> StartForUser(const std::string& path) override {
    auto session = platform::ActiveDisplaySession();
    if (!session) return base::Fail(session.error());
    if (session->user.empty()) return base::Fail(base::Error("nobody is signed in at the screen"));
    const passwd* pw = getpwnam(session->user.c_str());
    if (pw == nullptr) return base::Fail(base::Errorf("no user {:?}", session->user));
    // Under systemd the program gets a scope of its own, so that it lives on after this
    // installer (and the unit it may run in) has ended; elsewhere it is our reaped child.
    std::vector<std::string> argv;
    if (SystemdRuns()) {
      argv = {"systemd-run", "--quiet", "--scope", "--collect", fmt::format("--uid={}", pw->pw_uid),
              fmt::format("--gid={}", pw->pw_gid), "--"};
    } else {
      argv = {"runuser", "-u", pw->pw_name, "--"};
    }
    argv.insert(argv.end(), {"env", "-i"});
    for (std::string& var : UserEnvironment(*pw, *session)) argv.push_back(std::move(var));
    argv.push_back(path);
    return platform::StartReaped(std::move(argv));
  }

  base::Clock& Clock() override { return base::RealClock(); }

 private:
  control::HttpClient probe_{control::HttpOptions{.timeout = kReadyTryLimit, .no_proxy = true}};
  std::mutex mu_;
  std::unique_ptr<netcfg::Netsh> netsh_;
};

// What the menu entry says the program is for, beside its name.
constexpr std::string_view kShortcutComment =
    "Your private network: devices, remote desktop, backups and antivirus";

// A desktop entry's text value: backslashes and line breaks escaped.
std::string DesktopString(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// The file through which a run outside the service reports to the run that started it.
constexpr std::string_view kResultVariable = "TARN_SETUP_RESULT";
constexpr std::string_view kResultPrefix = "/run/NexlorTarn-Setup-";
constexpr std::string_view kResultSuffix = ".result";
// How long the run inside the service waits for the one outside, and how often it looks
// whether it has been let go.
constexpr base::Duration kOutsideLimit = std::chrono::hours(1);
constexpr base::Duration kReleasePoll = std::chrono::milliseconds(100);
// What the run outside writes when it is about to stop the service, and how long it then
// waits for the starter to end.
constexpr std::string_view kStopping = "stopping the service";
constexpr auto kStarterEndLimit = 10s;

std::string ResultPath(pid_t starter) {
  return fmt::format("{}{}{}", kResultPrefix, starter, kResultSuffix);
}

// The starter named by a result file's path; none for any other path.
std::optional<pid_t> StarterOf(std::string_view path) {
  if (!path.starts_with(kResultPrefix) || !path.ends_with(kResultSuffix)) return std::nullopt;
  path.remove_prefix(kResultPrefix.size());
  path.remove_suffix(kResultSuffix.size());
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(path.data(), path.data() + path.size(), pid);
  if (ec != std::errc() || end != path.data() + path.size() || pid <= 0) return std::nullopt;
  return pid;
}

std::string OwnProgram() {
  auto own = platform::ProgramPath();
  return own ? *own : std::string("/proc/self/exe");
}

}  // namespace

std::unique_ptr<Machine> NewSystemMachine() { return std::make_unique<SystemMachine>(); }

base::Result<void> WriteShortcut(const std::string& target, const std::string& icon,
                                 const std::string& link) {
  std::error_code ec;
  fs::create_directories(fs::path(link).parent_path(), ec);
  if (ec) return base::Fail(base::Errorf("make the folder of {}: {}", link, ec.message()));
  const std::string text = fmt::format(
      "[Desktop Entry]\nType=Application\nName={}\nComment={}\nIcon={}\nExec={}\nPath={}\n"
      "Terminal=false\nCategories=Network;\n",
      kProduct, kShortcutComment, DesktopString(icon),
      DesktopString(platform::QuoteExecArgument(target)),
      DesktopString(fs::path(target).parent_path().string()));
  return base::WriteFileAtomic(link, text, 0644);
}

bool FirewallNamesProgram() {
  // The stand-in's rules match packets, which name no receiving program here.
  return false;
}

bool IsElevated() { return geteuid() == 0; }

base::Result<void> RunElevated(std::span<const std::string> args) {
  // pkexec gives the program a clean environment: the display and the settings it needs
  // are handed over on its command line.
  std::vector<std::string> argv = {"pkexec", "env"};
  for (const char* name : {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS",
                           "XDG_RUNTIME_DIR", "TARN_REGISTRY", "TARN_SETUP_ROOT", "TMPDIR"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') argv.push_back(fmt::format("{}={}", name, value));
  }
  argv.push_back(OwnProgram());
  argv.insert(argv.end(), args.begin(), args.end());
  const base::ProcessResult r =
      base::RunProcess(base::Context::Background(), {.argv = std::move(argv), .merge_output = true});
  // pkexec's own refusals: 126 when the user dismissed the request, 127 when not allowed.
  if (r.exit_code == 126 || r.exit_code == 127 || (r.error && r.exit_code < 0)) {
    const std::string_view said = base::TrimSpace(r.out);
    return base::Fail(said.empty() ? *r.error : base::Error(std::string(said)));
  }
  return {};
}

bool InsideService() {
  std::ifstream in("/proc/self/cgroup");
  const std::string unit = fmt::format("/{}", kServiceUnit);
  for (std::string line; std::getline(in, line);) {
    if (line.ends_with(unit)) return true;
  }
  return false;
}

base::Result<void> ContinueOutsideService(std::span<const std::string> args) {
  // The run outside leaves its error in a file of this run's own, which only root may touch.
  const std::string result = ResultPath(getpid());
  {
    base::UniqueFd made(
        open(result.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!made.Valid()) return base::Fail(base::ErrnoError("leave the service: create " + result));
  }
  std::vector<std::string> argv = {"systemd-run", "--quiet", "--collect", "--service-type=exec",
                                   "--wait", fmt::format("--unit=NexlorTarn-Setup-{}", getpid()),
                                   fmt::format("--setenv={}={}", kResultVariable, result)};
  for (const char* name : {"TARN_REGISTRY", "TARN_SETUP_ROOT", "TMPDIR"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') argv.push_back(fmt::format("--setenv={}={}", name, value));
  }
  argv.insert(argv.end(), {"--", OwnProgram()});
  argv.insert(argv.end(), args.begin(), args.end());
  // Once let go, the wait ends (systemd-run is killed; the run outside does not need it).
  auto [wait_ctx, end_wait] = base::WithCancel(base::Context::Background());
  auto released = std::make_shared<std::atomic<bool>>(false);
  const base::Task watch = base::StartTask("setup-release", [wait_ctx, end_wait, released, result] {
    while (base::RealClock().Sleep(wait_ctx, kReleasePoll)) {
      auto said = base::ReadFileIfExists(result);
      if (said && *said && **said == kStopping) {
        released->store(true);
        end_wait();
      }
    }
  });
  const base::ProcessResult r = base::RunProcess(
      wait_ctx, {.argv = std::move(argv), .timeout = kOutsideLimit, .merge_output = true});
  end_wait();
  watch.Wait();
  auto said = base::ReadFileIfExists(result);
  (void)unlink(result.c_str());
  if (r.Ok() || released->load()) return {};
  const std::string why = said && *said ? std::string(base::TrimSpace(**said)) : std::string();
  if (!why.empty()) return base::Fail(base::Error(ErrOutsideRunFailed, why));
  return base::Fail(base::Errorf("{}: {}: {}", ErrOutsideRunFailed.text, *r.error,
                                 base::TrimSpace(r.out)));
}

void ReleaseStarter() {
  const std::string path = base::EnvValue(std::string(kResultVariable).c_str());
  const std::optional<pid_t> starter = StarterOf(path);
  if (!starter) return;
  {
    base::UniqueFd fd(open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.Valid()) return;
    (void)!write(fd.Get(), kStopping.data(), kStopping.size());
  }
  const auto deadline = std::chrono::steady_clock::now() + kStarterEndLimit;
  while (kill(*starter, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kPoll);
  }
}

void ReportToStarter(const base::Result<void>& outcome) {
  const std::string path = base::EnvValue(std::string(kResultVariable).c_str());
  const std::optional<pid_t> starter = StarterOf(path);
  if (!starter) return;
  // A starter that has gone (the update stopped its service) reads nothing any more.
  if (outcome || kill(*starter, 0) != 0) {
    (void)unlink(path.c_str());
    return;
  }
  base::UniqueFd fd(open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) return;
  const std::string text = outcome.error().Text();
  (void)!write(fd.Get(), text.data(), text.size());
}

}  // namespace tarn::setup
