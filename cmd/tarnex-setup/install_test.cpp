#include "cmd/tarnex-setup/install.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "cmd/tarnex-setup/system.h"
#include "internal/base/files.h"
#include "internal/base/temp_dir_test.h"
#include "internal/base/unique_fd.h"
#include "internal/platform/file_lock.h"
#include "internal/platform/other_account_testing.h"
#include "internal/platform/user_desktop.h"

namespace tarn::setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The PC as a test sees it: every program run and netsh command is recorded and succeeds
// unless told otherwise; the service's readiness is asked of `ready` (by default the PC's
// own probe at the places' address).
class RecordingMachine : public Machine {
 public:
  CommandOutcome Run(const Command& c) override {
    std::lock_guard lock(mu_);
    std::string line = fs::path(c.program).filename().string();
    for (const auto& a : c.args) line += " " + a;
    if (on_run) on_run(line);
    runs.push_back(line);
    inputs.push_back(c.input);
    folders.push_back(c.folder);
    for (const auto& [word, outcome] : failing) {
      if (line.find(word) != std::string::npos) return outcome;
    }
    for (auto it = failing_once.begin(); it != failing_once.end(); ++it) {
      if (line.find(it->first) == std::string::npos) continue;
      CommandOutcome outcome = it->second;
      failing_once.erase(it);
      return outcome;
    }
    return {.output = "ok\n"};
  }
  CommandOutcome Netsh(const std::vector<std::string>& args) override {
    std::lock_guard lock(mu_);
    netsh.push_back(args);
    return {};
  }
  bool ServiceAnswers(const std::string& local_api) override {
    return ready ? ready(local_api) : real_->ServiceAnswers(local_api);
  }
  base::Result<void> AwaitServiceStopped() override {
    if (stop_fails) return base::Fail(base::Error("the service is still deactivating after 1m0s"));
    return {};
  }
  void KillProgram(const std::string& path) override { killed.push_back(fs::path(path).filename()); }
  bool ProgramRunning(const std::string& path) override {
    return fs::path(path).filename() == running;
  }
  base::Result<void> StartForUser(const std::string& path) override {
    started.push_back(fs::path(path).filename());
    if (no_user) return base::Fail(base::Error("this PC has no screen session right now"));
    return {};
  }
  base::Clock& Clock() override { return clock; }

  std::mutex mu_;
  std::vector<std::string> runs, inputs, folders;
  std::vector<std::vector<std::string>> netsh;
  std::vector<std::string> killed, started;
  std::vector<std::pair<std::string, CommandOutcome>> failing;
  std::vector<std::pair<std::string, CommandOutcome>> failing_once;  // the first match only
  bool stop_fails = false;
  std::function<bool(const std::string&)> ready = [](const std::string&) { return true; };
  std::function<void(const std::string&)> on_run;  // sees each command before it runs
  std::string running;
  bool no_user = false;
  base::FakeClock clock;

 private:
  std::unique_ptr<Machine> real_ = NewSystemMachine();
};

constexpr std::string_view kTarnexBytes = "\x7f" "ELF tarnex\0bytes";
const std::pair<std::string_view, std::string_view> kPayload[] = {
    {"tarnex", std::string_view(kTarnexBytes.data(), kTarnexBytes.size())},
    {"tarnex-tray", "tray program"},
    {"tarnex-app", std::string_view("app\0program", 11)},
    {kPowerShell, "antivirus back-end"},
    {kSignatures, "signatures"},
    {kIcon, "<svg/>"},
};
// The carried files that are data, not programs.
bool IsData(std::string_view path) { return path == kSignatures || path == kIcon; }

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.places = Places::Under(root_);
    env_.places.log = root_ + "/setup.log";
    env_.registry = platform::Registry(root_ + "/etc/tarn/registry.json");
    env_.payload = kPayload;
    env_.own_path = root_ + "/NexlorTarn-Setup-download";
    ASSERT_TRUE(base::WriteFileAtomic(env_.own_path, "the installer itself", 0755));
    env_.version = "9.8.7";
    env_.vendor_url = "https://vendor.example";
    env_.machine = &machine_;
    env_.log = [this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_ += std::string(line) + "\n";
    };
  }
  std::string Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }
  std::string Read(const std::string& path) { return base::ReadFileIfExists(path).value().value_or("<none>"); }
  std::optional<std::string> Value(std::string_view key, std::string_view name) {
    return env_.registry.ReadString(key, name).value();
  }

  base::TempDir temp_{"tarn-setup"};
  const std::string root_ = temp_.String();
  RecordingMachine machine_;
  SetupEnv env_{.registry = platform::Registry("")};
  std::mutex log_mu_;
  std::string log_;
  Options opts_{.silent = true, .server = "https://control.example", .email = "me@example.com",
                .password = "s3cret-Pa55"};
};

TEST_F(SetupTest, InstallWritesTheProgramsRegistersAndLogsIn) {
  std::vector<std::pair<int, std::string>> steps;
  ASSERT_TRUE(DoInstall(env_, opts_, [&](int n, std::string_view t) { steps.emplace_back(n, t); }));

  for (const auto& [name, bytes] : kPayload) {
    EXPECT_EQ(Read(env_.places.Program(name)), bytes) << name;
    EXPECT_EQ(fs::status(env_.places.Program(name)).permissions() & fs::perms::all,
              fs::perms(IsData(name) ? 0644 : 0755))
        << name;
  }
  EXPECT_EQ(Read(env_.places.Program(kSetupCopy)), "the installer itself");
  // A fresh PC: nothing to stop, so no command of an old program.
  EXPECT_EQ(machine_.runs, (std::vector<std::string>{
                               "tarnex service install", "tarnex service start",
                               "tarnex login --server https://control.example --email "
                               "me@example.com --password-stdin"}));
  for (const auto& folder : machine_.folders) EXPECT_EQ(folder, env_.places.install_dir);
  EXPECT_EQ(machine_.inputs.back(), "s3cret-Pa55\n");
  EXPECT_EQ(steps, (std::vector<std::pair<int, std::string>>{
                       {1, "Stopping any previous version\u2026"},
                       {2, "Copying files\u2026"},
                       {3, "Installing the NEXLOR Tarn service\u2026"},
                       {4, "Registering with the system\u2026"},
                       {5, "Logging in\u2026"}}));

  EXPECT_EQ(Value(platform::kTarnKey, "ServerURL"), "https://control.example");
  EXPECT_EQ(Value(platform::kTarnKey, "InstallDir"), env_.places.install_dir);
  EXPECT_EQ(Value(platform::kTarnKey, "Version"), "9.8.7");
  const std::string setup = env_.places.Program(kSetupCopy);
  EXPECT_EQ(Value(kUninstallKey, "DisplayName"), "NEXLOR Tarn");
  EXPECT_EQ(Value(kUninstallKey, "UninstallString"), fmt::format("\"{}\" /uninstall", setup));
  EXPECT_EQ(Value(kUninstallKey, "QuietUninstallString"), fmt::format("\"{}\" /uninstall /S", setup));
  EXPECT_EQ(Value(kUninstallKey, "DisplayIcon"), env_.places.Program(kAppProgram));
  EXPECT_EQ(Value(kUninstallKey, "URLInfoAbout"), "https://vendor.example");
  EXPECT_EQ(env_.registry.ReadDWord(kUninstallKey, "NoRepair").value(), 1u);
  EXPECT_EQ(env_.registry.ReadDWord(kUninstallKey, "EstimatedSize").value(), 0u);  // < 1 KiB

  auto autostart = platform::ReadAutostart(env_.places.autostart).value();
  ASSERT_TRUE(autostart);
  EXPECT_EQ(autostart->command, platform::QuoteExecArgument(env_.places.Program(kTrayProgram)));
  // The menu entry opens the window program, with the product's picture and a comment that
  // says more than its name.
  const std::string shortcut = Read(env_.places.shortcut);
  for (const std::string& line :
       {std::string("\nName=NEXLOR Tarn\n"), "\nExec=" + env_.places.Program(kAppProgram) + "\n",
        "\nIcon=" + env_.places.Program(kIcon) + "\n"}) {
    EXPECT_NE(shortcut.find(line), std::string::npos) << line << " in " << shortcut;
  }
  EXPECT_EQ(shortcut.find("\nComment=NEXLOR Tarn\n"), std::string::npos) << shortcut;
  EXPECT_NE(shortcut.find("\nComment="), std::string::npos) << shortcut;

  // Each rule is deleted before it is added, in the table's order.
  ASSERT_EQ(machine_.netsh.size(), 8u);
  const std::vector<std::string> backup = {
      "advfirewall", "firewall", "add", "rule", "name=Nexlor Tarn backup", "dir=in",
      "action=allow", "protocol=TCP", "localport=41822", "localip=100.64.0.0/10",
      "remoteip=100.64.0.0/10", "enable=yes", "profile=any"};
  EXPECT_EQ(machine_.netsh[2], DeleteRuleArgs("Nexlor Tarn backup"));
  EXPECT_EQ(machine_.netsh[3], backup);
  EXPECT_EQ(machine_.netsh[1].back(), "profile=any");
  EXPECT_EQ(machine_.netsh[1][7], "protocol=UDP");
  EXPECT_EQ(machine_.netsh[7][4], "name=Nexlor Tarn shared programs");

  EXPECT_EQ(machine_.started, (std::vector<std::string>{"tarnex-tray"}));
  const std::string log = Log();
  EXPECT_EQ(log.find("s3cret-Pa55"), std::string::npos) << log;
  EXPECT_NE(log.find("installing NEXLOR Tarn 9.8.7 to " + env_.places.install_dir +
                     " (server https://control.example)"),
            std::string::npos);
  EXPECT_NE(log.find("install complete"), std::string::npos);
}

// The logged line of a command never shows the value after --password.
TEST_F(SetupTest, ThePasswordNeverReachesTheLog) {
  RunLogged(env_, "", "tarnex", {"login", "--email", "a@b", "--password", "hunter2", "--x"});
  const std::string log = Log();
  EXPECT_EQ(log.find("hunter2"), std::string::npos);
  EXPECT_NE(log.find("> tarnex login --email a@b --password ******** --x"), std::string::npos) << log;
}

// An update over an installed system: the old programs and service go first, the window
// program open before is opened again; a failed pre-login and a PC without a user at the
// screen are only logged.
TEST_F(SetupTest, UpdateStopsTheOldVersionFirst) {
  ASSERT_TRUE(DoInstall(env_, {.silent = true, .server = "https://a"}, nullptr));
  machine_.runs.clear();
  machine_.killed.clear();
  machine_.started.clear();
  machine_.running = "tarnex-app";
  machine_.no_user = true;
  machine_.failing = {{"login", {.output = "error: wrong password\n",
                                  .error = base::Error("exit status 1")}}};
  ASSERT_TRUE(DoInstall(env_, opts_, nullptr));
  ASSERT_GE(machine_.runs.size(), 2u);
  EXPECT_EQ(machine_.runs[0], "tarnex service stop");
  EXPECT_EQ(machine_.runs[1], "tarnex service uninstall");
  EXPECT_EQ(machine_.killed, (std::vector<std::string>{"tarnex-tray", "tarnex-app", "tarnex"}));
  EXPECT_EQ(machine_.started, (std::vector<std::string>{"tarnex-tray", "tarnex-app"}));
  const std::string log = Log();
  EXPECT_NE(log.find("pre-login failed: error: wrong password"), std::string::npos) << log;
  EXPECT_NE(log.find("start tarnex-tray on the user's desktop: this PC has no screen session"),
            std::string::npos);
}

// An update keeps the control server an earlier installation registered unless it is given
// one; the pre-login uses the server registered.
TEST_F(SetupTest, AnUpdateKeepsTheServerItIsNotGiven) {
  struct Case {
    const char* name;
    Options update;
    std::string server;
  };
  const Case cases[] = {
      {"silent, as the updater runs it",
       {.silent = true, .server = "https://built-in.example"},
       "https://first.example"},
      {"given another", {.silent = true, .server = "https://other.example", .server_given = true},
       "https://other.example"},
      {"given an empty one", {.silent = true, .server = "", .server_given = true}, ""},
      {"with a pre-login",
       {.silent = true, .server = "https://built-in.example", .email = "me@example.com",
        .password = "pw"},
       "https://first.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(DoInstall(
        env_, {.silent = true, .server = "https://first.example", .server_given = true}, nullptr));
    machine_.runs.clear();
    ASSERT_TRUE(DoInstall(env_, c.update, nullptr));
    EXPECT_EQ(Value(platform::kTarnKey, "ServerURL"), c.server);
    EXPECT_NE(Log().find(fmt::format("(server {})", c.server)), std::string::npos);
    if (!c.update.email.empty()) {
      EXPECT_EQ(machine_.runs.back(), fmt::format("tarnex login --server {} --email "
                                                  "me@example.com --password-stdin",
                                                  c.server));
    }
  }
  // A first installation without /server registers the built-in one.
  ASSERT_TRUE(env_.registry.DeleteKey(platform::kTarnKey));
  ASSERT_TRUE(DoInstall(env_, {.silent = true, .server = "https://built-in.example"}, nullptr));
  EXPECT_EQ(Value(platform::kTarnKey, "ServerURL"), "https://built-in.example");
}

// The service reads its control server when it first registers and when the page logs in
// without naming one, so the server is registered before the service first starts, on a
// first installation and on an update to another server alike; a failed update puts the
// earlier server back with the earlier version.
TEST_F(SetupTest, TheServerIsInPlaceBeforeTheServiceStarts) {
  std::vector<std::optional<std::string>> at_start;
  machine_.on_run = [&](const std::string& line) {
    if (line == "tarnex service start") at_start.push_back(Value(platform::kTarnKey, "ServerURL"));
  };
  ASSERT_TRUE(DoInstall(
      env_, {.silent = true, .server = "https://first.example", .server_given = true}, nullptr));
  ASSERT_TRUE(DoInstall(
      env_, {.silent = true, .server = "https://second.example", .server_given = true}, nullptr));
  EXPECT_EQ(at_start, (std::vector<std::optional<std::string>>{"https://first.example",
                                                              "https://second.example"}));

  at_start.clear();
  machine_.failing_once = {{"service start", {.output = "no", .error = base::Error("exit 1")}}};
  EXPECT_FALSE(DoInstall(
      env_, {.silent = true, .server = "https://third.example", .server_given = true}, nullptr));
  EXPECT_EQ(at_start, (std::vector<std::optional<std::string>>{"https://third.example",
                                                              "https://second.example"}));
  EXPECT_EQ(Value(platform::kTarnKey, "ServerURL"), "https://second.example");
}

// The files of the install folder but those the installer carries and its own copy, by
// their paths there.
std::vector<std::string> Leftovers(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    if (e.is_directory()) continue;
    const std::string path = e.path().lexically_relative(dir).string();
    if (std::ranges::find(kPayload, path, &std::pair<std::string_view, std::string_view>::first) ==
            std::end(kPayload) &&
        path != kSetupCopy) {
      out.push_back(path);
    }
  }
  return out;
}

// An update that fails once the old version was told to stop puts the old programs and their
// service back and starts them, with the tray; the error is the step's own.
TEST_F(SetupTest, AFailedUpdatePutsThePreviousVersionBack) {
  struct Case {
    const char* name;
    std::function<void(RecordingMachine&, SetupEnv&)> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"the old service does not stop",
       [](RecordingMachine& m, SetupEnv&) { m.stop_fails = true; },
       "stop the previous version: the service is still deactivating after 1m0s"},
      {"the new service does not start",
       [](RecordingMachine& m, SetupEnv&) {
         m.failing_once = {{"service start", {.output = "error: exec format error",
                                              .error = base::Error("exit status 1")}}};
       },
       "service start failed: error: exec format error"},
      {"the registry cannot be written",
       [this](RecordingMachine&, SetupEnv& e) {
         ASSERT_TRUE(base::WriteFileAtomic(root_ + "/blocked", "a file, not a folder"));
         e.registry = platform::Registry(root_ + "/blocked/registry.json");
       },
       "registry: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(DoInstall(env_, opts_, nullptr));
    {
      std::lock_guard lock(log_mu_);
      log_.clear();
    }
    for (std::string_view name : {"tarnex", "tarnex-tray", "tarnex-app"}) {
      ASSERT_TRUE(base::WriteFileAtomic(env_.places.Program(name), "old " + std::string(name), 0755));
    }
    RecordingMachine m;
    SetupEnv env = env_;
    env.machine = &m;
    m.running = "tarnex-app";
    c.arrange(m, env);
    auto r = DoInstall(env, {.silent = true, .server = "https://control.example"}, nullptr);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with(c.error)) << r.error().Text();
    for (std::string_view name : {"tarnex", "tarnex-tray", "tarnex-app"}) {
      EXPECT_EQ(Read(env.places.Program(name)), "old " + std::string(name));
    }
    EXPECT_EQ(Leftovers(env.places.install_dir), std::vector<std::string>{});
    // Its service is registered and started again, and the desktop programs it had.
    ASSERT_GE(m.runs.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(m.runs.end() - 2, m.runs.end()),
              (std::vector<std::string>{"tarnex service install", "tarnex service start"}));
    EXPECT_EQ(m.started, (std::vector<std::string>{"tarnex-tray", "tarnex-app"}));
    const std::string log = Log();
    EXPECT_NE(log.find("putting the previous version back"), std::string::npos);
    EXPECT_NE(log.find("the previous version runs again"), std::string::npos);
    fs::remove_all(root_ + "/blocked");
  }
}

// New files are all written before the old version stops: one that cannot be written ends
// the work with the old version untouched and running, and no new file left over.
TEST_F(SetupTest, ANewFileThatCannotBeWrittenStopsNothing) {
  ASSERT_TRUE(DoInstall(env_, opts_, nullptr));
  ASSERT_TRUE(base::WriteFileAtomic(env_.places.Program("tarnex"), "old tarnex", 0755));
  // Something of another's in the way of one new file.
  fs::create_directories(env_.places.Program("tarnex-app") + ".new");
  ASSERT_TRUE(base::WriteFileAtomic(env_.places.Program("tarnex-app") + ".new/x", "x"));
  machine_.runs.clear();
  machine_.killed.clear();
  auto r = DoInstall(env_, opts_, nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("write tarnex-app: ")) << r.error().Text();
  EXPECT_TRUE(machine_.runs.empty());
  EXPECT_TRUE(machine_.killed.empty());
  EXPECT_EQ(Read(env_.places.Program("tarnex")), "old tarnex");
  EXPECT_EQ(Leftovers(env_.places.install_dir), std::vector<std::string>{"tarnex-app.new/x"});
}

// One installer at a time: a second one waits (and says so) until the first has finished,
// or gives up after the limit without doing anything.
TEST_F(SetupTest, OneInstallerAtATime) {
  for (const bool released : {true, false}) {
    SCOPED_TRACE(released ? "the first finishes" : "the first never finishes");
    fs::create_directories(fs::path(env_.places.lock).parent_path());
    auto first = platform::FileLock::Try(env_.places.lock).value();
    ASSERT_TRUE(first);
    RecordingMachine m;
    SetupEnv env = env_;
    env.machine = &m;
    std::vector<std::pair<int, std::string>> steps;
    base::Result<void> result;
    std::thread second([&] {
      result = DoInstall(env, opts_, [&](int n, std::string_view t) { steps.emplace_back(n, t); });
    });
    ASSERT_TRUE(m.clock.AwaitPending(1));
    EXPECT_TRUE(m.runs.empty());
    if (released) {
      first.reset();
      m.clock.Advance(kSetupLockPoll);
    } else {
      m.clock.Advance(kSetupLockWait);
    }
    second.join();
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.front(), (std::pair<int, std::string>{1, std::string(kWaitingForSetup)}));
    EXPECT_NE(Log().find("waiting for another installer to finish"), std::string::npos);
    if (released) {
      EXPECT_TRUE(result) << result.error().Text();
      EXPECT_FALSE(fs::exists(env_.places.lock));  // nothing left behind
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().Text(), kSetupStillRunning);
      EXPECT_TRUE(m.runs.empty());
      EXPECT_EQ(steps.size(), 1u);
    }
  }
}

// No pre-login without both an e-mail and a password.
TEST_F(SetupTest, EmailWithoutPasswordIsNoLogin) {
  std::vector<int> steps;
  ASSERT_TRUE(DoInstall(env_, {.silent = true, .server = "", .email = "me@example.com"},
                        [&](int n, std::string_view) { steps.push_back(n); }));
  EXPECT_EQ(steps, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(machine_.runs.size(), 2u);
  EXPECT_EQ(Value(platform::kTarnKey, "ServerURL"), "");
}

TEST_F(SetupTest, TheWorkStopsAtTheFirstFailureThatMatters) {
  struct Case {
    std::string name;
    std::function<void(RecordingMachine&, SetupEnv&)> arrange;
    std::string error;
  };
  static const std::pair<std::string_view, std::string_view> kNoTray[] = {
      {"tarnex", "t"}, {"tarnex-app", "a"}};
  const Case cases[] = {
      {"service install",
       [](RecordingMachine& m, SetupEnv&) {
         m.failing = {{"service install", {.output = "  error: no manager \n", .error = base::Error("exit status 1")}}};
       },
       "service install failed: error: no manager"},
      {"service start",
       [](RecordingMachine& m, SetupEnv&) {
         m.failing = {{"service start", {.output = "error: refused", .error = base::Error("exit status 1")}}};
       },
       "service start failed: error: refused"},
      {"a program the installer lacks", [](RecordingMachine&, SetupEnv& e) { e.payload = kNoTray; },
       "write tarnex-tray: this installer does not carry it"},
  };
  for (const Case& c : cases) {
    RecordingMachine m;
    SetupEnv env = env_;
    env.machine = &m;
    c.arrange(m, env);
    auto r = DoInstall(env, opts_, nullptr);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.error) << c.name;
    EXPECT_EQ(m.started.size(), 0u) << c.name;
  }
}

// A listener on loopback that answers every request with 503, counting them.
class UnreadyService {
 public:
  UnreadyService() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    bind(fd_.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_.Get(), 16);
    thread_ = std::thread([this] {
      for (;;) {
        base::UniqueFd c(accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!c.Valid()) return;
        char buf[4096];
        (void)read(c.Get(), buf, sizeof buf);
        ++requests;
        constexpr std::string_view kReply =
            "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)write(c.Get(), kReply.data(), kReply.size());
      }
    });
  }
  ~UnreadyService() {
    shutdown(fd_.Get(), SHUT_RDWR);
    thread_.join();
  }
  std::string Address() const { return fmt::format("127.0.0.1:{}", port_); }
  std::atomic<int> requests{0};

 private:
  base::UniqueFd fd_;
  int port_ = 0;
  std::thread thread_;
};

// A service that never answers 200: after 20 tries, half a second apart, the installation
// fails with the text that points at the service's log, the files and the service in place.
TEST_F(SetupTest, AServiceThatNeverAnswersDidNotStart) {
  UnreadyService service;
  env_.places.local_api = service.Address();
  machine_.ready = nullptr;  // the PC's own probe
  std::atomic<bool> finished{false};
  base::Result<void> result;
  std::thread work([&] {
    result = DoInstall(env_, opts_, nullptr);
    finished = true;
  });
  int waits = 0;
  while (!finished) {
    if (machine_.clock.AwaitPending(1, 100ms)) {
      machine_.clock.Advance(kServiceRetryWait);
      ++waits;
    }
  }
  work.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(),
            fmt::format("the NEXLOR Tarn service did not start; see {}/var/lib/nexlor-tarn/tarnex.log",
                        root_));
  EXPECT_EQ(service.requests, kServiceTries);
  EXPECT_EQ(waits, kServiceTries);
  EXPECT_EQ(Read(env_.places.Program("tarnex")), kTarnexBytes);
  EXPECT_EQ(machine_.runs, (std::vector<std::string>{"tarnex service install", "tarnex service start"}));
  // The server was in place for the service's first start; nothing else was registered.
  EXPECT_EQ(Value(platform::kTarnKey, "ServerURL"), "https://control.example");
  EXPECT_EQ(Value(kUninstallKey, "DisplayName"), std::nullopt);
}

TEST_F(SetupTest, UninstallRemovesWhatTheInstallerMade) {
  ASSERT_TRUE(DoInstall(env_, opts_, nullptr));
  fs::create_directories(env_.places.state_dir);
  ASSERT_TRUE(base::WriteFileAtomic(env_.places.state_dir + "/state.json", "{}"));
  ASSERT_TRUE(env_.registry.WriteString(std::string(kNexlorKey) + "\\Other", "Keep", "x"));
  machine_.runs.clear();
  machine_.netsh.clear();
  std::vector<int> steps;
  ASSERT_TRUE(DoUninstall(env_, {.uninstall = true}, [&](int n, std::string_view) { steps.push_back(n); }));
  EXPECT_EQ(steps, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(machine_.runs, (std::vector<std::string>{"tarnex logout", "tarnex service stop",
                                                     "tarnex service uninstall"}));
  ASSERT_EQ(machine_.netsh.size(), 5u);
  EXPECT_EQ(machine_.netsh[4], DeleteRuleArgs("Nexlor Tarn file sharing"));
  for (const std::string& gone : {env_.places.install_dir, env_.places.state_dir,
                                  env_.places.shortcut, env_.places.autostart}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
  EXPECT_EQ(Value(platform::kTarnKey, "ServerURL"), std::nullopt);
  EXPECT_EQ(Value(kUninstallKey, "DisplayName"), std::nullopt);
  // The vendor's key stays while another key of its lives below it, and the store's folder
  // with it.
  EXPECT_EQ(Value(std::string(kNexlorKey) + "\\Other", "Keep"), "x");
  const fs::path registry_folder = fs::path(env_.registry.Path()).parent_path();
  EXPECT_TRUE(fs::exists(registry_folder));

  // Removing again, with the programs gone: no command of theirs, the rest runs; the store's
  // folder goes once nothing is left in it.
  ASSERT_TRUE(env_.registry.DeleteKey(std::string(kNexlorKey) + "\\Other"));
  machine_.runs.clear();
  machine_.netsh.clear();
  ASSERT_TRUE(DoUninstall(env_, {.uninstall = true}, nullptr));
  EXPECT_TRUE(machine_.runs.empty());
  EXPECT_EQ(machine_.netsh.size(), 5u);
  EXPECT_FALSE(fs::exists(registry_folder));
  EXPECT_TRUE(fs::exists(registry_folder.parent_path()));
}

// A listener that answers every request with 200, in a child process of its own: of the
// test's account, or of another.
class ReadyListener {
 public:
  explicit ReadyListener(bool as_other_account) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return;
    child_ = fork();
    if (child_ == 0) {
      close(pipe_fds[0]);
      if (as_other_account && !platform::testing::BecomeOtherAccount()) _exit(2);
      const int ln = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
      socklen_t len = sizeof a;
      if (bind(ln, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(ln, 8) != 0 ||
          getsockname(ln, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        _exit(3);
      }
      const uint16_t port = ntohs(a.sin_port);
      if (write(pipe_fds[1], &port, sizeof port) != sizeof port) _exit(4);
      for (;;) {
        const int c = accept(ln, nullptr, nullptr);
        char buf[4096];
        (void)read(c, buf, sizeof buf);
        constexpr std::string_view kReply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        (void)write(c, kReply.data(), kReply.size());
        close(c);
      }
    }
    close(pipe_fds[1]);
    if (child_ < 0 || read(pipe_fds[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    close(pipe_fds[0]);
  }
  ~ReadyListener() {
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
  }
  std::string Address() const { return fmt::format("127.0.0.1:{}", port_); }
  uint16_t Port() const { return port_; }

 private:
  pid_t child_ = -1;
  uint16_t port_ = 0;
};

// Only the service's own listener tells the installer that the service is up: another
// account's program that answers on the address while the new service starts does not.
TEST(SetupProbe, OnlyTheServicesListenerCountsAsTheServiceUp) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another account";
  const auto machine = NewSystemMachine();
  const ReadyListener service(false), impostor(true);
  ASSERT_NE(service.Port(), 0);
  ASSERT_NE(impostor.Port(), 0);
  EXPECT_TRUE(machine->ServiceAnswers(service.Address()));
  EXPECT_FALSE(machine->ServiceAnswers(impostor.Address()));
}

}  // namespace
}  // namespace tarn::setup
