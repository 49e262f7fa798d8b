#include "cmd/tarnex-setup/install.h"

#include <array>
#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cmd/tarnex-setup/system.h"
#include "internal/base/context.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/platform/user_desktop.h"

namespace tarn::setup {
namespace fs = std::filesystem;
namespace {

// The four rules: name, protocol, local port ("" = any), whether only the mesh may reach it.
struct RuleSpec {
  std::string_view name;
  std::string_view protocol;
  std::string_view port;
  bool mesh_only;
};
constexpr std::array<RuleSpec, 4> kRules = {{
    {"Nexlor Tarn", "UDP", "", false},
    {"Nexlor Tarn backup", "TCP", "41822", true},
    {"Nexlor Tarn remote desktop", "TCP", "41823", true},
    {"Nexlor Tarn shared programs", "TCP", "", true},
}};
constexpr std::array<std::string_view, 4> kRuleNames = {kRules[0].name, kRules[1].name,
                                                        kRules[2].name, kRules[3].name};
constexpr std::string_view kMeshRange = "100.64.0.0/10";
constexpr std::array<std::string_view, 3> kCarried = {kServiceProgram, kTrayProgram, kAppProgram};

// The value that follows this argument never reaches the log.
constexpr std::string_view kPasswordOption = "--password";

std::string Tarnex(const SetupEnv& env) { return env.places.Program(kServiceProgram); }

void Report(const Progress& progress, int step, std::string_view text) {
  if (progress) progress(step, text);
}

// The service program's command, in the install folder.
CommandOutcome RunTarnex(const SetupEnv& env, const std::vector<std::string>& args,
                         std::string input = {}) {
  return RunLogged(env, env.places.install_dir, Tarnex(env), args, std::move(input));
}

void RunNetsh(const SetupEnv& env, const std::vector<std::string>& args) {
  const CommandOutcome r = env.machine->Netsh(args);
  base::Logf(env.log, "> netsh {}\n{}", fmt::format("{}", fmt::join(args, " ")),
             base::TrimSpace(r.output));
}

bool ServiceProgramThere(const SetupEnv& env) {
  std::error_code ec;
  return fs::exists(Tarnex(env), ec);
}

// Every program of the system ended and the service removed, results passed over.
void StopEverything(const SetupEnv& env, bool log_out) {
  env.machine->KillProgram(env.places.Program(kTrayProgram));
  env.machine->KillProgram(env.places.Program(kAppProgram));
  if (ServiceProgramThere(env)) {
    if (log_out) RunTarnex(env, {"logout"});
    RunTarnex(env, {"service", "stop"});
    RunTarnex(env, {"service", "uninstall"});
  }
  env.machine->KillProgram(Tarnex(env));
}

base::Result<void> WriteFile(const std::string& path, std::string_view bytes) {
  return base::WriteFileAtomic(path, bytes, 0755);
}

std::optional<std::string_view> Carried(const Payload& payload, std::string_view name) {
  for (const auto& [file, bytes] : payload) {
    if (file == name) return bytes;
  }
  return std::nullopt;
}

base::Result<void> CopyFiles(const SetupEnv& env) {
  const std::string& dir = env.places.install_dir;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::Fail(base::Errorf("create {}: {}", dir, ec.message()));
  for (std::string_view name : kCarried) {
    auto bytes = Carried(env.payload, name);
    if (!bytes) {
      return base::Fail(base::Errorf("write {}: this installer does not carry it", name));
    }
    if (auto r = WriteFile(env.places.Program(name), *bytes); !r) {
      return base::Fail(base::Errorf("write {}: {}", name, r.error()));
    }
  }
  // The installer's own copy, for the uninstall entry; not when this run is that copy.
  const std::string copy = env.places.Program(kSetupCopy);
  if (!env.own_path.empty() && !fs::equivalent(env.own_path, copy, ec)) {
    const std::string tmp = copy + ".tmp";
    fs::copy_file(env.own_path, tmp, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::rename(tmp, copy, ec);
    if (ec) base::Logf(env.log, "copy the installer to {}: {}", copy, ec.message());
  }
  return {};
}

base::Result<void> InstallService(const SetupEnv& env) {
  if (CommandOutcome r = RunTarnex(env, {"service", "install"}); !r.Ok()) {
    return base::Fail(base::Errorf("service install failed: {}", base::TrimSpace(r.output)));
  }
  if (CommandOutcome r = RunTarnex(env, {"service", "start"}); !r.Ok()) {
    return base::Fail(base::Errorf("service start failed: {}", base::TrimSpace(r.output)));
  }
  return {};
}

base::Result<void> WaitForService(const SetupEnv& env) {
  for (int i = 0; i < kServiceTries; ++i) {
    if (env.machine->ServiceAnswers(env.places.local_api)) return {};
    (void)env.machine->Clock().Sleep(base::Context::Background(), kServiceRetryWait);
  }
  return base::Fail(base::Errorf("the {} service did not start; see {}", kProduct,
                                 (fs::path(env.places.state_dir) / "tarnex.log").string()));
}

uint32_t CarriedKiB(const SetupEnv& env) {
  uint64_t total = 0;
  for (std::string_view name : kCarried) {
    if (auto bytes = Carried(env.payload, name)) total += bytes->size();
  }
  return static_cast<uint32_t>(total / 1024);
}

// The product's values and its uninstall entry. A key that cannot be made fails; a single
// value that cannot be written is passed over.
base::Result<void> SetRegistry(const SetupEnv& env, const Options& opts) {
  const platform::Registry& reg = env.registry;
  const std::string setup = env.places.Program(kSetupCopy);
  // The first value makes its key: its failure is the key's.
  if (auto r = reg.WriteString(platform::kTarnKey, "ServerURL", opts.server); !r) {
    return base::Fail(base::Errorf("registry: {}", r.error()));
  }
  (void)reg.WriteString(platform::kTarnKey, "InstallDir", env.places.install_dir);
  (void)reg.WriteString(platform::kTarnKey, "Version", env.version);
  if (auto r = reg.WriteString(kUninstallKey, "DisplayName", kProduct); !r) {
    return base::Fail(base::Errorf("registry: {}", r.error()));
  }
  const std::pair<std::string_view, std::string> texts[] = {
      {"DisplayVersion", env.version},
      {"Publisher", "NEXLOR"},
      {"InstallLocation", env.places.install_dir},
      {"DisplayIcon", env.places.Program(kAppProgram)},
      {"UninstallString", fmt::format("\"{}\" /uninstall", setup)},
      {"QuietUninstallString", fmt::format("\"{}\" /uninstall /S", setup)},
      {"URLInfoAbout", env.vendor_url},
  };
  for (const auto& [name, value] : texts) (void)reg.WriteString(kUninstallKey, name, value);
  (void)reg.WriteDWord(kUninstallKey, "NoModify", 1);
  (void)reg.WriteDWord(kUninstallKey, "NoRepair", 1);
  (void)reg.WriteDWord(kUninstallKey, "EstimatedSize", CarriedKiB(env));
  // The machine's start-up value: the tray for every user who signs in.
  if (auto r = platform::WriteAutostart(
          env.places.autostart,
          {.name = std::string(kProduct),
           .command = platform::QuoteExecArgument(env.places.Program(kTrayProgram))});
      !r) {
    base::Logf(env.log, "start-up entry {}: {}", env.places.autostart, r.error());
  }
  return {};
}

void ClearRegistry(const SetupEnv& env) {
  if (auto r = platform::RemoveAutostart(env.places.autostart); !r) {
    base::Logf(env.log, "start-up entry {}: {}", env.places.autostart, r.error());
  }
  (void)env.registry.DeleteKey(kUninstallKey);
  (void)env.registry.DeleteKey(platform::kTarnKey);
  (void)env.registry.DeleteKey(kNexlorKey);  // only goes when nothing else is below it
}

void AddFirewallRules(const SetupEnv& env) {
  for (size_t i = 0; i < kRules.size(); ++i) {
    RunNetsh(env, DeleteRuleArgs(kRules[i].name));
    RunNetsh(env, AddRuleArgs(i, Tarnex(env), FirewallNamesProgram()));
  }
}

void CreateShortcut(const SetupEnv& env) {
  std::error_code ec;
  fs::remove(env.places.shortcut, ec);
  if (auto r = WriteShortcut(env.places.Program(kAppProgram), env.places.shortcut); !r) {
    base::Logf(env.log, "shortcut {}: {}", env.places.shortcut, r.error());
  }
}

void StartForUser(const SetupEnv& env, std::string_view program) {
  if (auto r = env.machine->StartForUser(env.places.Program(program)); !r) {
    base::Logf(env.log, "start {} on the user's desktop: {}", program, r.error());
  }
}

}  // namespace

std::span<const std::string_view> RuleNames() { return kRuleNames; }

std::vector<std::string> DeleteRuleArgs(std::string_view name) {
  return {"advfirewall", "firewall", "delete", "rule", fmt::format("name={}", name)};
}

std::vector<std::string> AddRuleArgs(size_t index, const std::string& program, bool with_program) {
  const RuleSpec& rule = kRules.at(index);
  std::vector<std::string> args = {"advfirewall",  "firewall", "add",
                                   "rule",         fmt::format("name={}", rule.name),
                                   "dir=in",       "action=allow"};
  if (with_program) args.push_back("program=" + program);
  args.push_back(fmt::format("protocol={}", rule.protocol));
  if (!rule.port.empty()) args.push_back(fmt::format("localport={}", rule.port));
  if (rule.mesh_only) {
    args.push_back(fmt::format("localip={}", kMeshRange));
    args.push_back(fmt::format("remoteip={}", kMeshRange));
  }
  args.insert(args.end(), {"enable=yes", "profile=any"});
  return args;
}

CommandOutcome RunLogged(const SetupEnv& env, const std::string& folder, const std::string& program,
                         const std::vector<std::string>& args, std::string input) {
  CommandOutcome r = env.machine->Run(
      {.folder = folder, .program = program, .args = args, .input = std::move(input)});
  std::vector<std::string> shown = args;
  for (size_t i = 0; i + 1 < shown.size(); ++i) {
    if (shown[i] == kPasswordOption) shown[i + 1] = "********";
  }
  base::Logf(env.log, "> {} {}\n{}", program, fmt::format("{}", fmt::join(shown, " ")),
             base::TrimSpace(r.output));
  return r;
}

base::Result<void> DoInstall(const SetupEnv& env, const Options& opts, const Progress& progress) {
  base::Logf(env.log, "installing {} {} to {} (server {})", kProduct, env.version,
             env.places.install_dir, opts.server);
  const bool app_was_open = opts.silent && env.machine->ProgramRunning(env.places.Program(kAppProgram));

  Report(progress, 1, "Stopping any previous version\u2026");
  StopEverything(env, false);
  // The files are replaced only once the old service and everything it started have gone.
  if (auto r = env.machine->AwaitServiceStopped(); !r) {
    return base::Fail(base::Errorf("stop the previous version: {}", r.error()));
  }

  Report(progress, 2, "Copying files\u2026");
  if (auto r = CopyFiles(env); !r) return r;

  Report(progress, 3, fmt::format("Installing the {} service\u2026", kProduct));
  if (auto r = InstallService(env); !r) return r;
  if (auto r = WaitForService(env); !r) return r;

  Report(progress, 4, "Registering with the system\u2026");
  if (auto r = SetRegistry(env, opts); !r) return r;
  AddFirewallRules(env);
  CreateShortcut(env);

  if (!opts.email.empty() && !opts.password.empty()) {
    Report(progress, 5, "Logging in\u2026");
    // The password goes on the command's standard input, never on its command line.
    const CommandOutcome r = RunTarnex(
        env, {"login", "--server", opts.server, "--email", opts.email, "--password-stdin"},
        opts.password + "\n");
    if (!r.Ok()) base::Logf(env.log, "pre-login failed: {}", base::TrimSpace(r.output));
  }

  StartForUser(env, kTrayProgram);
  if (app_was_open) StartForUser(env, kAppProgram);
  base::Logf(env.log, "install complete");
  return {};
}

base::Result<void> DoUninstall(const SetupEnv& env, const Options&, const Progress& progress) {
  base::Logf(env.log, "uninstalling from {}", env.places.install_dir);

  Report(progress, 1, fmt::format("Stopping {}\u2026", kProduct));
  StopEverything(env, true);

  Report(progress, 2, "Removing settings\u2026");
  ClearRegistry(env);
  for (std::string_view name : kRuleNames) RunNetsh(env, DeleteRuleArgs(name));
  RunNetsh(env, DeleteRuleArgs(kFileSharingRule));
  std::error_code ec;
  fs::remove(env.places.shortcut, ec);
  fs::remove_all(env.places.state_dir, ec);
  if (ec) base::Logf(env.log, "remove {}: {}", env.places.state_dir, ec.message());

  // A running program's file can go while it runs, so the folder goes at once, with this
  // installer's copy in it.
  Report(progress, 3, "Removing files\u2026");
  fs::remove_all(env.places.install_dir, ec);
  if (ec) base::Logf(env.log, "remove {}: {}", env.places.install_dir, ec.message());
  base::Logf(env.log, "uninstall complete");
  return {};
}

}  // namespace tarn::setup
