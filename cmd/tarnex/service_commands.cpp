// The commands of the service host: the daemon in the foreground. Installing and driving the
// system's service comes with the service wrapper.
#include <chrono>

#include "cmd/tarnex/commands.h"
#include "cmd/tarnex/logger.h"
#include "cmd/tarnex/options.h"
#include "cmd/tarnex/signals.h"
#include "internal/client/daemon.h"
#include "internal/client/userspace.h"

namespace tarn::cli {
namespace {

// How long a stop waits for the daemon before the program ends anyway.
constexpr base::Duration kStopLimit = std::chrono::seconds(10);

// What the service runs: the daemon of one process, started and stopped once.
class Program {
 public:
  explicit Program(client::Config cfg) : cfg_(std::move(cfg)) {}

  void Start() {
    auto loaded = client::LoadState(cfg_.state_dir);  // a fresh install has none: no log line
    std::optional<client::State> st;
    if (loaded) st = std::move(*loaded);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    if (Userspace()) client::ApplyUserspace(cfg_);
    d_ = client::Daemon::New(std::move(st), cfg_);
    // The service stays up with its local API so that the user can log in or connect again.
    if (auto r = d_->Start(ctx); !r) cfg_.Logf("start: {}", r.error());
  }

  void LogStatus() {
    if (d_) cli::LogStatus(*d_, cfg_.log);
  }

  void Stop() {
    if (cancel_) cancel_();
    if (d_) (void)d_->WaitFor(kStopLimit);
  }

 private:
  client::Config cfg_;
  base::CancelFn cancel_;
  std::shared_ptr<client::Daemon> d_;
};

}  // namespace

base::Result<void> DaemonCommand(std::span<const std::string> args) {
  client::Config cfg;
  FlagSet fs("daemon");
  CommonFlags(fs, cfg);
  cfg.anonymous = true;
  fs.Bool("tarn-id", &cfg.anonymous,
          "register this PC with nobody logged in while nobody is, so it has a Tarn ID and can "
          "be helped with Remote Desktop");
  if (auto words = fs.Parse(args); !words) return base::Fail(words.error());
  cfg.log = StandardLogger();
  // Run from a console: the log goes to standard error, and Ctrl+C stands for the stop request.
  ForegroundSignals signals;
  Program program(std::move(cfg));
  program.Start();
  signals.OnStatusRequest([&program] { program.LogStatus(); });
  signals.Stopped().Wait();
  signals.OnStatusRequest(nullptr);
  program.Stop();
  return {};
}

}  // namespace tarn::cli
