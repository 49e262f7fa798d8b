// The commands that change the PC's connection and identity.
#include <cctype>
#include <cstdio>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "cmd/tarnex/commands.h"
#include "cmd/tarnex/console.h"
#include "cmd/tarnex/local_command.h"
#include "cmd/tarnex/logger.h"
#include "cmd/tarnex/options.h"
#include "cmd/tarnex/signals.h"
#include "cmd/tarnex/state_lock.h"
#include "internal/client/daemon.h"
#include "internal/client/localapi/client.h"
#include "internal/client/register.h"
#include "internal/client/state.h"
#include "internal/client/userspace.h"
#include "internal/control/client.h"

namespace tarn::cli {
namespace {

using namespace std::chrono_literals;

// How long `up` waits for a daemon that is stopping to let go of the state folder.
constexpr auto kStoppingDaemonWait = 10s;

// The error of up and login when the account is not named in full.
constexpr std::string_view kNeedServerAndEmail =
    "give the control server and your account: --server URL --email E";

// After a connection change: the state, this PC and its network, and the last error.
void PrintSummary(const client::Status& st) {
  if (st.state == client::kStateNeedsLogin) {
    fmt::print("Not logged in. Run: tarnex login --server URL\n");
  } else {
    std::string word = st.state;
    if (!word.empty()) word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
    fmt::print("{}: {} ({}) on network {:?}\n", word, st.node.name, st.node.ip, st.network.name);
  }
  if (!st.last_error.empty()) fmt::print("last error: {}\n", st.last_error);
}

// PromptPassword for a command that answers the stop signals only while it prompts.
base::Result<void> PromptPasswordHere(client::Config& cfg) {
  const ForegroundSignals signals;
  return PromptPassword(cfg, signals);
}

// Logs in through the service (the password asked for already) and prints the summary of
// what it answers.
base::Result<void> LoginThroughService(const client::Local& local, const client::Config& cfg) {
  auto st = local.Login(cfg.server_url, cfg.email, cfg.password, cfg.device_name);
  if (!st) return base::Fail(st.error());
  PrintSummary(*st);
  return {};
}

// Through the running service: logs in when credentials are given, else connects.
base::Result<void> UpThroughService(const client::Local& local, client::Config& cfg) {
  if (!cfg.email.empty()) {
    if (cfg.server_url.empty()) return base::Fail(base::Error("--server is required with --email"));
    if (auto r = PromptPasswordHere(cfg); !r) return r;
    return LoginThroughService(local, cfg);
  }
  if (auto r = local.Up(); !r) return r;
  auto st = local.Status();
  if (!st) return base::Fail(st.error());
  PrintSummary(*st);
  return {};
}

enum OptionKind { kCommonOnly, kWithLogin };

// The Config of a connection command from its options: the login options (for up and login)
// and the common ones, of which the list leaves out the `unused`. The commands take no words.
base::Result<client::Config> ParseOptions(std::string name, std::span<const std::string> args,
                                          OptionKind kind,
                                          std::span<const std::string_view> unused = {}) {
  client::Config cfg;
  FlagSet fs(std::move(name));
  if (kind == kWithLogin) LoginFlags(fs, cfg);
  CommonFlags(fs, cfg);
  for (std::string_view option : unused) fs.Hide(option);
  if (auto r = fs.ParseOptionsOnly(args); !r) return base::Fail(r.error());
  if (auto r = CheckCommonFlags(fs, cfg); !r) return base::Fail(r.error());
  return cfg;
}

// Tells the control server that this PC leaves the network.
base::Result<void> LogoutRemote(const base::Context& ctx, const client::State& st) {
  return control::NewClient(st.server_url).Logout(ctx, st.node_token);
}

// Runs the daemon in this process until Ctrl+C or the termination signal.
base::Result<void> UpInForeground(client::Config cfg) {
  if (auto r = PrepareStateDir(cfg.state_dir); !r) return r;
  // A daemon that was just stopped lets go of the folder in a moment.
  auto held = LockStateDir(cfg.state_dir, kStoppingDaemonWait);
  if (!held) return base::Fail(held.error());
  ForegroundSignals signals;
  auto loaded = client::LoadState(cfg.state_dir, cfg.log);
  std::optional<client::State> st;
  if (loaded) st = std::move(*loaded);
  if (!st || !cfg.email.empty() || !cfg.server_url.empty()) {
    if (!st && (cfg.server_url.empty() || cfg.email.empty())) {
      if (base::Is(loaded.error(), client::ErrStateUnreadable)) {
        return base::Fail(base::Errorf("this PC's identity could not be read: {}. To log in "
                                       "again, {}",
                                       loaded.error(), kNeedServerAndEmail));
      }
      return base::Fail(base::Errorf("first run: {}", kNeedServerAndEmail));
    }
    if (auto r = PromptPassword(cfg, signals); !r) return r;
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
  client::Status status = d.Status();
  client::DropSecrets(status);  // a log is read by more people than the PIN is meant for
  base::Logf(log, "status: {}", base::json::Encode(status));
}

base::Result<void> PromptPassword(client::Config& cfg, const ForegroundSignals& signals) {
  if (PasswordFromStdin() && cfg.password.empty()) {
    std::string line;
    if (!std::getline(std::cin, line) || line.empty()) {
      return base::Fail(base::Error("--password-stdin: no password on standard input"));
    }
    if (line.ends_with('\r')) line.pop_back();
    cfg.password = std::move(line);
  }
  if (cfg.email.empty() || !cfg.password.empty()) return {};
  if (!StdinIsTerminal()) {
    return base::Fail(base::Error("--password is required when not running in a terminal"));
  }
  fmt::print(stderr, "Password for {}: ", cfg.email);
  std::fflush(stderr);
  auto line = ReadHiddenLine(signals.Stopped());
  fmt::print(stderr, "\n");
  if (signals.Stopped().Done()) signals.EndByStopSignal();
  if (!line) return base::Fail(line.error());
  cfg.password = std::move(*line);
  return {};
}

base::Result<void> Up(std::span<const std::string> args) {
  auto parsed = ParseOptions("up", args, kWithLogin);
  if (!parsed) return base::Fail(parsed.error());
  client::Config& cfg = *parsed;
  cfg.log = StandardLogger();
  const client::Local local(cfg.local_api);
  if (auto done = ThroughService(cfg.local_api, [&] { return UpThroughService(local, cfg); })) {
    return *done;
  }
  return UpInForeground(std::move(cfg));
}

base::Result<void> Down(std::span<const std::string> args) {
  static constexpr std::string_view kUnused[] = {"state-dir", "verbose", "tun", "mtu",
                                                 "userspace"};
  auto parsed = ParseOptions("down", args, kCommonOnly, kUnused);
  if (!parsed) return base::Fail(parsed.error());
  client::Config& cfg = *parsed;
  const client::Local local(cfg.local_api);
  auto done = ThroughService(cfg.local_api, [&] { return local.Down(); });
  if (!done) return base::Fail(base::Error("NEXLOR Tarn is not running"));
  if (!*done) return *done;
  fmt::print("Disconnected.\n");
  return {};
}

base::Result<void> LoginCommand(std::span<const std::string> args) {
  auto parsed = ParseOptions("login", args, kWithLogin, kDaemonOnlyOptions);
  if (!parsed) return base::Fail(parsed.error());
  client::Config& cfg = *parsed;
  if (cfg.server_url.empty() || cfg.email.empty()) {
    return base::Fail(UsageError(std::string(kNeedServerAndEmail)));
  }
  if (auto r = PromptPasswordHere(cfg); !r) return r;
  const client::Local local(cfg.local_api);
  if (auto done = ThroughService(cfg.local_api, [&] { return LoginThroughService(local, cfg); })) {
    return *done;
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  base::CancelOnExit done(std::move(cancel));
  auto st = client::Login(ctx, cfg);
  if (!st) return base::Fail(st.error());
  fmt::print("Logged in as {:?} on network {:?} with address {} (state saved in {})\n",
             st->device_name, st->network_name, st->node_ip, cfg.state_dir);
  return {};
}

base::Result<void> Logout(std::span<const std::string> args) {
  auto parsed = ParseOptions("logout", args, kCommonOnly, kDaemonOnlyOptions);
  if (!parsed) return base::Fail(parsed.error());
  client::Config& cfg = *parsed;
  const client::Local local(cfg.local_api);
  if (auto done = ThroughService(cfg.local_api, [&] { return local.Logout(); })) {
    if (!*done) return *done;
    fmt::print("Logged out; this device was removed from the network.\n");
    return {};
  }
  auto st = client::LoadState(cfg.state_dir);
  if (!st) return base::Fail(base::Error("not logged in"));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 15s);
  base::CancelOnExit done(std::move(cancel));
  if (auto r = LogoutRemote(ctx, *st); !r) {
    fmt::print(stderr, "warning: server logout failed: {}\n", r.error().Text());
  }
  if (auto r = client::Delete(cfg.state_dir); !r) return r;
  fmt::print("Logged out; local state removed.\n");
  return {};
}

}  // namespace tarn::cli
