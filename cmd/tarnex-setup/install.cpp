#include "cmd/tarnex-setup/install.h"

#include <array>
#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cmd/tarnex-setup/system.h"
#include "internal/base/context.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/platform/file_lock.h"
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
// What the installer carries and writes into the install folder, by its path there.
struct CarriedFile {
  std::string_view path;
  unsigned mode;
};
constexpr unsigned kProgramMode = 0755;
constexpr unsigned kDataMode = 0644;
constexpr std::array<CarriedFile, 6> kCarried = {{
    {kServiceProgram, kProgramMode},
    {kTrayProgram, kProgramMode},
    {kAppProgram, kProgramMode},
    {kPowerShell, kProgramMode},
    {kSignatures, kDataMode},
    {kIcon, kDataMode},
}};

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

std::optional<std::string_view> Carried(const Payload& payload, std::string_view name) {
  for (const auto& [file, bytes] : payload) {
    if (file == name) return bytes;
  }
  return std::nullopt;
}

std::string NewName(const std::string& path) { return path + ".new"; }
std::string OldName(const std::string& path) { return path + ".old"; }

// The new version's files: first written beside the old ones, then put in their place once
// the old version has stopped, and at the end either kept (the old files go) or taken back
// (the old files return).
class NewFiles {
 public:
  // Writes the carried files and the installer's own copy under their new names. A carried
  // file that cannot be written fails (and what was written goes); the copy is logged.
  static base::Result<NewFiles> Write(const SetupEnv& env) {
    const std::string& dir = env.places.install_dir;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return base::Fail(base::Errorf("create {}: {}", dir, ec.message()));
    NewFiles files;
    files.dir_ = dir;
    for (const CarriedFile& carried : kCarried) {
      auto written = WriteCarried(env, carried);
      if (!written) {
        files.Discard();
        return base::Fail(written.error());
      }
      files.paths_.push_back(*written);
    }
    // The installer's own copy, for the uninstall entry; not when this run is that copy.
    const std::string copy = env.places.Program(kSetupCopy);
    if (!env.own_path.empty() && !fs::equivalent(env.own_path, copy, ec)) {
      fs::copy_file(env.own_path, NewName(copy), fs::copy_options::overwrite_existing, ec);
      if (ec) {
        base::Logf(env.log, "copy the installer to {}: {}", copy, ec.message());
        fs::remove(NewName(copy), ec);
      } else {
        files.paths_.push_back(copy);
      }
    }
    return files;
  }

  // A carried file under its new name, in its folder below the install folder; its path.
  static base::Result<std::string> WriteCarried(const SetupEnv& env, const CarriedFile& carried) {
    auto bytes = Carried(env.payload, carried.path);
    if (!bytes) {
      return base::Fail(base::Errorf("write {}: this installer does not carry it", carried.path));
    }
    const std::string path = env.places.Program(carried.path);
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    if (ec) return base::Fail(base::Errorf("write {}: {}", carried.path, ec.message()));
    if (auto r = base::WriteFileAtomic(NewName(path), *bytes, carried.mode); !r) {
      return base::Fail(base::Errorf("write {}: {}", carried.path, r.error()));
    }
    return path;
  }

  // Each new file takes its name; the old file stays beside it until Keep or TakeBack.
  base::Result<void> PutInPlace() {
    placed_ = true;
    for (const std::string& path : paths_) {
      std::error_code ec;
      if (fs::exists(path, ec)) fs::rename(path, OldName(path), ec);
      if (!ec) fs::rename(NewName(path), path, ec);
      if (ec) {
        return base::Fail(base::Errorf(
            "write {}: {}", fs::path(path).lexically_relative(dir_).string(), ec.message()));
      }
    }
    return {};
  }

  // The new version stays: the old files go.
  void Keep() {
    std::error_code ec;
    for (const std::string& path : paths_) fs::remove(OldName(path), ec);
  }

  // New files that have not taken their names yet go.
  void Discard() {
    std::error_code ec;
    for (const std::string& path : paths_) fs::remove(NewName(path), ec);
  }

  // The old files return; a new file that replaced none goes.
  void TakeBack() {
    Discard();
    if (!placed_) return;
    for (const std::string& path : paths_) {
      std::error_code ec;
      if (fs::exists(OldName(path), ec)) {
        fs::rename(OldName(path), path, ec);
      } else {
        fs::remove(path, ec);
      }
    }
  }

 private:
  std::string dir_;
  std::vector<std::string> paths_;
  bool placed_ = false;
};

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
  for (const CarriedFile& carried : kCarried) {
    if (auto bytes = Carried(env.payload, carried.path)) total += bytes->size();
  }
  return static_cast<uint32_t>(total / 1024);
}

// The control server the service registers and logs in with. It is in place before the
// service starts, so that its first registration and first login already go there. The
// first value makes its key: its failure is the key's.
base::Result<void> SetServer(const SetupEnv& env, const std::string& server) {
  if (auto r = env.registry.WriteString(platform::kTarnKey, "ServerURL", server); !r) {
    return base::Fail(base::Errorf("registry: {}", r.error()));
  }
  return {};
}

// The product's other values and its uninstall entry. A key that cannot be made fails; a
// single value that cannot be written is passed over.
base::Result<void> SetRegistry(const SetupEnv& env) {
  const platform::Registry& reg = env.registry;
  const std::string setup = env.places.Program(kSetupCopy);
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
  // The store's folder goes with its last key, when nothing else lies there.
  std::error_code ec;
  const fs::path folder = fs::path(env.registry.Path()).parent_path();
  if (fs::is_empty(folder, ec)) fs::remove(folder, ec);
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
  if (auto r = WriteShortcut(env.places.Program(kAppProgram), env.places.Program(kIcon),
                             env.places.shortcut);
      !r) {
    base::Logf(env.log, "shortcut {}: {}", env.places.shortcut, r.error());
  }
}

void StartForUser(const SetupEnv& env, std::string_view program) {
  if (auto r = env.machine->StartForUser(env.places.Program(program)); !r) {
    base::Logf(env.log, "start {} on the user's desktop: {}", program, r.error());
  }
}

// The desktop programs for the user at the screen: the tray always, the window when it was
// open before the installer ended it.
void StartDesktopPrograms(const SetupEnv& env, bool app_was_open) {
  StartForUser(env, kTrayProgram);
  if (app_was_open) StartForUser(env, kAppProgram);
}

// The installers' lock, held for one run; its file goes with it, so a run leaves nothing
// behind.
class SetupLock {
 public:
  explicit SetupLock(platform::FileLock lock) : lock_(std::move(lock)) {}
  SetupLock(SetupLock&&) = default;
  ~SetupLock() { lock_.RemoveFile(); }

 private:
  platform::FileLock lock_;
};

// Waits until no other installer runs and holds the lock for this one; a removal and an
// installation exclude each other too.
base::Result<SetupLock> HoldSetupLock(const SetupEnv& env, const Progress& progress) {
  const std::string& path = env.places.lock;
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  base::Clock& clock = env.machine->Clock();
  const base::MonoTime until = clock.Mono() + kSetupLockWait;
  for (bool told = false;; told = true) {
    auto lock = platform::FileLock::Try(path, 0600);
    if (!lock) return base::Fail(base::Errorf("one installer at a time: {}", lock.error()));
    if (*lock) return SetupLock(std::move(**lock));
    if (!told) {
      base::Logf(env.log, "waiting for another installer to finish");
      Report(progress, 1, kWaitingForSetup);
    }
    if (clock.Mono() >= until) return base::Fail(base::Error(std::string(kSetupStillRunning)));
    (void)clock.Sleep(base::Context::Background(), kSetupLockPoll);
  }
}

// The control server to register: the one given, else the one registered before (an update
// keeps it), else the built-in one.
std::string ServerToRegister(const SetupEnv& env, const Options& opts) {
  if (opts.server_given) return opts.server;
  auto kept = env.registry.ReadString(platform::kTarnKey, "ServerURL");
  if (kept && *kept) return **kept;
  return opts.server;
}

// The steps after the old version has been told to stop whose failure leaves no working
// service.
base::Result<void> ReplaceAndStart(const SetupEnv& env, const std::string& server,
                                   const Progress& progress, NewFiles& files) {
  // The files are replaced only once the old service and everything it started have gone.
  if (auto r = env.machine->AwaitServiceStopped(); !r) {
    return base::Fail(base::Errorf("stop the previous version: {}", r.error()));
  }
  Report(progress, 2, "Copying files\u2026");
  if (auto r = files.PutInPlace(); !r) return r;
  Report(progress, 3, fmt::format("Installing the {} service\u2026", kProduct));
  if (auto r = SetServer(env, server); !r) return r;
  if (auto r = InstallService(env); !r) return r;
  if (auto r = WaitForService(env); !r) return r;
  Report(progress, 4, "Registering with the system\u2026");
  return SetRegistry(env);
}

// After a failed update: the new service goes as far as it came, the old programs return,
// their service is registered and started again, and the desktop programs start.
void RestorePrevious(const SetupEnv& env, NewFiles& files, const std::string& previous_server,
                     bool app_was_open) {
  base::Logf(env.log, "putting the previous version back");
  StopEverything(env, false);
  if (auto r = env.machine->AwaitServiceStopped(); !r) {
    base::Logf(env.log, "stop the new version: {}", r.error());
  }
  files.TakeBack();
  if (auto r = SetServer(env, previous_server); !r) base::Logf(env.log, "{}", r.error());
  auto started = InstallService(env);
  if (started) started = WaitForService(env);
  if (!started) {
    base::Logf(env.log, "the previous version could not be started again: {}", started.error());
    return;
  }
  StartDesktopPrograms(env, app_was_open);
  base::Logf(env.log, "the previous version runs again");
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
  const std::string server = ServerToRegister(env, opts);
  base::Logf(env.log, "installing {} {} to {} (server {})", kProduct, env.version,
             env.places.install_dir, server);
  const bool app_was_open = opts.silent && env.machine->ProgramRunning(env.places.Program(kAppProgram));
  auto lock = HoldSetupLock(env, progress);
  if (!lock) return base::Fail(lock.error());
  const bool update = ServiceProgramThere(env);
  const std::string previous_server = ServerToRegister(env, {.server = opts.server});

  // Every new byte is on disk before anything of the old version stops: a full disk ends the
  // work here, with the old version still running.
  auto files = NewFiles::Write(env);
  if (!files) return base::Fail(files.error());

  Report(progress, 1, "Stopping any previous version\u2026");
  ReleaseStarter();  // the service's updater, when it started this run, ends first
  StopEverything(env, false);
  if (auto r = ReplaceAndStart(env, server, progress, *files); !r) {
    if (update) {
      RestorePrevious(env, *files, previous_server, app_was_open);
    } else {
      files->Discard();  // a first installation keeps what it did; running it again repairs it
    }
    return r;
  }
  files->Keep();
  AddFirewallRules(env);
  CreateShortcut(env);

  if (!opts.email.empty() && !opts.password.empty()) {
    Report(progress, 5, "Logging in\u2026");
    // The password goes on the command's standard input, never on its command line.
    const CommandOutcome r = RunTarnex(
        env, {"login", "--server", server, "--email", opts.email, "--password-stdin"},
        opts.password + "\n");
    if (!r.Ok()) base::Logf(env.log, "pre-login failed: {}", base::TrimSpace(r.output));
  }

  StartDesktopPrograms(env, app_was_open);
  base::Logf(env.log, "install complete");
  return {};
}

base::Result<void> DoUninstall(const SetupEnv& env, const Options&, const Progress& progress) {
  base::Logf(env.log, "uninstalling from {}", env.places.install_dir);
  // Without the lock the removal goes on: it ignores every failure anyway.
  auto lock = HoldSetupLock(env, progress);
  if (!lock) base::Logf(env.log, "{}", lock.error());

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
