// The commands that change the PC's connection and identity.
#include <cstdio>

#include <fmt/format.h>

#include "cmd/tarnex/commands.h"
#include "cmd/tarnex/console.h"
#include "cmd/tarnex/local_service.h"
#include "cmd/tarnex/logger.h"
#include "cmd/tarnex/options.h"
#include "cmd/tarnex/signals.h"
#include "internal/client/daemon.h"
#include "internal/client/register.h"
#include "internal/client/userspace.h"

namespace tarn::cli {
namespace {

// Through the running service: the local API client is not part of this build yet.
base::Result<void> UpThroughService(const client::Config&) {
  return base::Fail(base::Error("the local API client is not part of this build yet"));
}

// Runs the daemon in this process until Ctrl+C or the termination signal.
base::Result<void> UpInForeground(client::Config cfg) {
  ForegroundSignals signals;
  auto loaded = client::LoadState(cfg.state_dir);
  std::optional<client::State> st;
  if (loaded) st = std::move(*loaded);
  if (!st || !cfg.email.empty() || !cfg.server_url.empty()) {
    if (!st && (cfg.server_url.empty() || cfg.email.empty())) {
      return base::Fail(base::Error(
          "first run: give the control server and your account: tarnex up --server URL "
          "--email E"));
    }
    if (auto r = PromptPassword(cfg); !r) return r;
    auto registered = client::Login(signals.Stopped(), cfg);
    if (!registered) return base::Fail(base::Errorf("login: {}", registered.error()));
    fmt::print("Logged in as {:?} on network {:?} with address {}\n", registered->device_name,
               registered->network_name, registered->node_ip);
    std::fflush(stdout);
    st = std::move(*registered);
  }
  if (Userspace()) client::ApplyUserspace(cfg);
  const std::string address = st->node_ip, network = st->network_name;
  const base::LogFn log = cfg.log;
  auto d = client::Daemon::New(std::move(st), std::move(cfg));
  signals.OnStatusRequest([d, log] { LogStatus(*d, log); });
  if (auto r = d->Start(signals.Stopped()); !r) {
    d->Stop();
    return r;
  }
  fmt::print("NEXLOR Tarn is up: {} on {}. Press Ctrl+C to stop.\n", address, network);
  std::fflush(stdout);
  d->Wait();
  signals.OnStatusRequest(nullptr);
  return {};
}

}  // namespace

void LogStatus(client::Daemon& d, const base::LogFn& log) {
  base::Logf(log, "status: {}", base::json::Encode(d.Status()));
}

base::Result<void> PromptPassword(client::Config& cfg) {
  if (cfg.email.empty() || !cfg.password.empty()) return {};
  if (!StdinIsTerminal()) {
    return base::Fail(base::Error("--password is required when not running in a terminal"));
  }
  fmt::print(stderr, "Password for {}: ", cfg.email);
  std::fflush(stderr);
  auto line = ReadHiddenLine();
  fmt::print(stderr, "\n");
  if (!line) return base::Fail(line.error());
  cfg.password = std::move(*line);
  return {};
}

base::Result<void> Up(std::span<const std::string> args) {
  client::Config cfg;
  FlagSet fs("up");
  LoginFlags(fs, cfg);
  CommonFlags(fs, cfg);
  if (auto words = fs.Parse(args); !words) return base::Fail(words.error());
  cfg.log = StandardLogger();
  if (ServiceAnswers(cfg.local_api)) {
    if (!cfg.email.empty() && cfg.server_url.empty()) {
      return base::Fail(base::Error("--server is required with --email"));
    }
    return UpThroughService(cfg);
  }
  return UpInForeground(std::move(cfg));
}

}  // namespace tarn::cli
