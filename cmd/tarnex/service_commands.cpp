// The commands of the service host: daemon (the network daemon under the system's service
// manager, or in the foreground of a terminal) and service (registering and driving the
// system's service).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "cmd/tarnex/commands.h"
#include "cmd/tarnex/logger.h"
#include "cmd/tarnex/options.h"
#include "cmd/tarnex/signals.h"
#include "cmd/tarnex/state_lock.h"
#include "internal/base/task.h"
#include "internal/client/daemon.h"
#include "internal/client/errors.h"
#include "internal/client/owner_files.h"
#include "internal/client/userspace.h"
#include "internal/platform/service_control.h"
#include "internal/remote/console.h"
#include "internal/remote/sas.h"

namespace tarn::cli {
namespace {

using namespace std::chrono_literals;

// How long a stop waits for the daemon before the program ends anyway.
constexpr base::Duration kStopLimit = 10s;
constexpr std::string_view kServiceLog = "tarnex.log";
constexpr std::string_view kAgentLog = "remote-agent.log";
constexpr std::string_view kServiceActions = "install|uninstall|start|stop|restart|status";
constexpr std::string_view kServiceActionWords[] = {"install", "uninstall", "start",
                                                    "stop",    "restart",   "status"};

// The registration of the service; the daemon command and the service command build the same.
platform::ServiceSettings ServiceConfig(const std::string& state_dir) {
  return {.name = "NexlorTarn",
          .display_name = "NEXLOR Tarn",
          .description = "NEXLOR Tarn \u2014 private network service",
          .arguments = {"daemon", "--state-dir", state_dir},
          .restart_delay = 5s};
}

std::string InFolder(const std::string& folder, std::string_view name) {
  return (std::filesystem::path(folder) / name).string();
}

// Under the service manager the log goes to "tarnex.log" in the state folder and to standard
// error; when the folder or the file cannot be made, to standard error alone.
base::LogFn ServiceLogger(const std::string& state_dir) {
  if (!client::MakeOwnerDirs(state_dir)) return StandardLogger();
  auto file = OpenLogFile(InFolder(state_dir, kServiceLog));
  if (!file) return StandardLogger();
  return FileLogger(std::make_shared<base::UniqueFd>(std::move(*file)), true);
}

// What the service runs: the daemon of one process, started and stopped once.
class Program {
 public:
  Program(client::Config cfg, bool as_service) : cfg_(std::move(cfg)), as_service_(as_service) {}

  // Fails only when the daemon cannot run on (its local API cannot be served); the caller
  // stops it.
  base::Result<void> Start() {
    // A fresh install has none: no log line.
    auto loaded = client::LoadState(cfg_.state_dir, cfg_.log);
    std::optional<client::State> st;
    if (loaded) st = std::move(*loaded);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    if (Userspace()) client::ApplyUserspace(cfg_);
    if (as_service_) SetConsoleHooks();
    d_ = client::Daemon::New(std::move(st), cfg_);
    // The service stays up with its local API so that the user can log in or connect again.
    if (auto r = d_->Start(ctx); !r) {
      if (base::Is(r.error(), client::ErrNoLocalAPI)) return r;
      cfg_.LogErrorf("start: {}", r.error());
    }
    return {};
  }

  // Ends with `stop_request`, or once the daemon has stopped by itself (POST /stop): the
  // program then ends too rather than stay on without its API and its network.
  base::Context UntilStopped(const base::Context& stop_request) const {
    auto [stopped, cancel] = base::WithCancel(stop_request);
    base::StartTask("daemon-end", [d = d_, cancel] {
      d->Wait();
      cancel();
    });
    return stopped;
  }

  void LogStatus() {
    if (d_) cli::LogStatus(*d_, cfg_.log);
  }

  // Whether the daemon stopped within the limit.
  bool Stop() {
    if (cancel_) cancel_();
    return !d_ || d_->WaitFor(kStopLimit);
  }

 private:
  // Only a service reaches the screen's session: the console agent, and Ctrl+Alt+Del.
  void SetConsoleHooks() {
    if (auto exe = platform::ProgramPath()) {
      cfg_.remote_agent = [exe = *exe, log = InFolder(cfg_.state_dir, kAgentLog)](
                              const std::string& device_name)
          -> base::Result<std::shared_ptr<base::Stream>> {
        auto agent = remote::StartConsoleAgent(
            exe, {"remote-agent", "--name", device_name, "--log", log});
        if (!agent) return base::Fail(agent.error());
        return std::shared_ptr<base::Stream>(std::move(*agent));
      };
    }
    cfg_.send_sas = [] { return remote::SendSAS(); };
  }

  client::Config cfg_;
  const bool as_service_;
  base::CancelFn cancel_;
  std::shared_ptr<client::Daemon> d_;
};

// The action of "service ACTION [options]", the options parsed into `fs`. The action comes
// first and the options after it; options before it count too, and help names the actions.
base::Result<std::string> ParseServiceArgs(FlagSet& fs, std::span<const std::string> args) {
  std::vector<std::string> rest(args.begin(), args.end());
  std::string action;
  if (!rest.empty() && !rest.front().starts_with('-')) {
    action = rest.front();
    rest.erase(rest.begin());
  }
  auto words = fs.Parse(rest);
  if (!words) {
    if (const auto* help = words.error().Detail<ExitRequest>(); help && help->status == 0) {
      return base::Fail(base::Error("help").WithDetail(
          ExitRequest{0, fmt::format("usage: tarnex service {} [--state-dir DIR]\n{}",
                                     kServiceActions, help->text)}));
    }
    return base::Fail(words.error());
  }
  if (action.empty() && !words->empty()) {
    action = words->front();
    words->erase(words->begin());
  }
  if (action.empty()) {
    return base::Fail(UsageError(fmt::format("service needs an action: {}", kServiceActions)));
  }
  if (std::ranges::find(kServiceActionWords, action) == std::end(kServiceActionWords)) {
    return base::Fail(UsageError(fmt::format(
        "unknown service action {:?}: use install, uninstall, start, stop, restart or status",
        action)));
  }
  if (auto r = fs.RefuseWordsAfter(*words, 0); !r) return base::Fail(r.error());
  return action;
}

}  // namespace

base::Result<void> DaemonCommand(std::span<const std::string> args) {
  client::Config cfg;
  FlagSet fs("daemon");
  CommonFlags(fs, cfg);
  cfg.anonymous = true;
  fs.Bool("tarn-id", &cfg.anonymous,
          "register this PC with nobody logged in while nobody is, so it has a Tarn ID and can "
          "be helped with Remote Desktop");
  if (auto r = fs.ParseOptionsOnly(args); !r) return r;
  if (auto r = CheckCommonFlags(fs, cfg); !r) return r;
  if (auto r = PrepareStateDir(cfg.state_dir); !r) return r;
  auto held = LockStateDir(cfg.state_dir, base::Duration::zero());
  if (!held) return base::Fail(held.error());
  const bool as_service = platform::RunningAsService();
  cfg.log = as_service ? ServiceLogger(cfg.state_dir) : StandardLogger();
  const base::LogFn log = cfg.log;
  // The service manager's stop request is the termination signal; at a terminal, Ctrl+C. A
  // service has no terminal to hang up: there the hangup signal ends nothing.
  std::function<void()> on_hangup;
  if (as_service) {
    on_hangup = [log] {
      base::Logf(log, "hangup signal ignored: the service reads its settings when it starts");
    };
  }
  ForegroundSignals signals(std::move(on_hangup));
  Program program(std::move(cfg), as_service);
  if (auto r = program.Start(); !r) {
    (void)program.Stop();
    return r;
  }
  if (as_service) platform::NotifyServiceManager("READY=1");
  signals.OnStatusRequest([&program] { program.LogStatus(); });
  program.UntilStopped(signals.Stopped()).Wait();
  if (!signals.Stopped().Done()) base::Logf(log, "stop: the daemon was stopped through its local API");
  signals.OnStatusRequest(nullptr);
  if (as_service) platform::NotifyServiceManager("STOPPING=1");
  if (!program.Stop()) {
    // The service counts as stopped; what still runs ends with the process.
    base::LogWarningf(log, "stop: the daemon did not stop within {}; ending now",
                      base::FormatDuration(kStopLimit));
    std::fflush(nullptr);
    ::_exit(0);
  }
  return {};
}

base::Result<void> ServiceCommand(std::span<const std::string> args) {
  client::Config cfg;
  FlagSet fs("service");
  CommonFlags(fs, cfg);
  // Of the common options only the state folder counts: it goes into the registration.
  for (std::string_view option : kDaemonOnlyOptions) fs.Hide(option);
  fs.Hide("local-api");
  auto action = ParseServiceArgs(fs, args);
  if (!action) return base::Fail(action.error());
  // The service starts in the root folder: a relative folder would name another place there.
  std::error_code ec;
  const std::filesystem::path state_dir = std::filesystem::absolute(cfg.state_dir, ec);
  const platform::ServiceControl control(ServiceConfig(ec ? cfg.state_dir : state_dir.string()));
  if (*action == "status") {
    auto state = control.Status();
    if (!state) {
      return base::Fail(
          base::Errorf("could not query {}: {}", control.Settings().display_name, state.error()));
    }
    const char* word = *state == platform::ServiceState::kRunning   ? "running"
                       : *state == platform::ServiceState::kStopped ? "stopped"
                                                                    : "unknown";
    fmt::print("NEXLOR Tarn service: {}\n", word);
    return {};
  }
  if (auto r = control.Control(*action); !r) return r;
  fmt::print("service {}: ok\n", *action);
  return {};
}

}  // namespace tarn::cli
