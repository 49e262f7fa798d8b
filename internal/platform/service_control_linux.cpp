#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/base/system_error.h"
#include "internal/base/unique_fd.h"
#include "internal/platform/service_control.h"

namespace tarn::platform {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kUnitFolder = "/etc/systemd/system";
// How long the manager gives the service to stop before it ends it: the service host waits
// at most 10 s for the daemon, so this leaves it room to finish.
constexpr auto kStopTimeout = 20s;
// How often Stop asks whether the service has stopped, and for how long at most.
constexpr auto kStopPoll = 50ms;
constexpr auto kStopLimit = kStopTimeout + 10s;
// The longest a systemctl call may take (a stop waits for the service).
constexpr auto kSystemctlLimit = kStopTimeout + 30s;

// What the service is kept from, all of it what it never does: the clock, the kernel's
// modules and log, the control groups, the host name, other personalities, real-time
// scheduling, set-user-id files, namespaces, foreign system calls, address families other
// than its own, the capabilities and system calls of booting, accounting, raw I/O, debugging
// and swapping (refused with EPERM, so a library that tries one fails softly), and files that
// others could read. It still reads and writes every file (backups and restores), makes and
// configures network adapters, runs the firewall and route tools, sees every process (whose
// connection reaches its local API) and starts the installer, which goes on outside the
// service. The clock rule limits the devices to the usual ones, so the adapters' is named.
constexpr std::string_view kSandbox =
    "ProtectClock=yes\n"
    "ProtectKernelLogs=yes\n"
    "ProtectKernelModules=yes\n"
    "ProtectControlGroups=yes\n"
    "ProtectHostname=yes\n"
    "LockPersonality=yes\n"
    "MemoryDenyWriteExecute=yes\n"
    "NoNewPrivileges=yes\n"
    "RestrictRealtime=yes\n"
    "RestrictSUIDSGID=yes\n"
    "RestrictNamespaces=yes\n"
    "SystemCallArchitectures=native\n"
    "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
    "DeviceAllow=/dev/net/tun rw\n"
    "CapabilityBoundingSet=~CAP_SYS_BOOT CAP_SYS_PACCT CAP_LINUX_IMMUTABLE CAP_SYS_TTY_CONFIG "
    "CAP_BLOCK_SUSPEND CAP_LEASE CAP_MAC_ADMIN CAP_MAC_OVERRIDE CAP_BPF CAP_SYS_RAWIO\n"
    "SystemCallFilter=~@cpu-emulation @debug @obsolete @raw-io @reboot @swap\n"
    "SystemCallErrorNumber=EPERM\n"
    "UMask=0077\n";

// systemctl's words, its error output as the error.
base::Result<std::string> Systemctl(std::vector<std::string> args) {
  args.insert(args.begin(), {"systemctl", "--no-pager"});
  base::ProcessResult r = base::RunProcess(
      base::Context::Background(),
      {.argv = std::move(args), .timeout = std::chrono::duration_cast<base::Duration>(kSystemctlLimit)});
  if (r.Ok()) return std::move(r.out);
  const std::string_view said = base::TrimSpace(r.err);
  if (!said.empty()) return base::Fail(base::Error(std::string(said)));
  return base::Fail(base::Errorf("systemctl: {}", *r.error));
}

// The unit's properties, as "systemctl show" gives them.
base::Result<std::map<std::string, std::string>> Show(const std::string& unit) {
  auto out = Systemctl({"show", unit, "--property=LoadState,ActiveState"});
  if (!out) return base::Fail(out.error());
  std::map<std::string, std::string> props;
  std::string_view rest = *out;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (const size_t eq = line.find('='); eq != std::string_view::npos) {
      props.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
  }
  return props;
}

ServiceState StateOf(std::string_view active) {
  if (active == "active" || active == "activating" || active == "reloading") {
    return ServiceState::kRunning;
  }
  if (active == "inactive" || active == "failed" || active == "deactivating") {
    return ServiceState::kStopped;
  }
  return ServiceState::kUnknown;
}

// One word of a unit's command line: quoted, with what systemd would expand or unescape
// (specifiers, variables, backslashes, quotes) escaped, so the word reaches the program as
// it is.
base::Result<std::string> UnitWord(std::string_view word) {
  std::string out = "\"";
  for (const char c : word) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      return base::Fail(base::Errorf("{:?} cannot be part of a service's command line", word));
    }
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

base::Error ActionError(std::string_view action, const ServiceSettings& s,
                        const base::Error& cause) {
  return base::Errorf("could not {} {}: {}", action, s.display_name, cause);
}

}  // namespace

base::Result<std::string> ProgramPath() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::Fail(base::ErrnoError("find this program", ec.value()));
  return exe.string();
}

bool RunningAsService() {
  const char* id = std::getenv("INVOCATION_ID");
  return id != nullptr && *id != '\0' && ::getppid() == 1;
}

void NotifyServiceManager(std::string_view state) {
  const char* where = std::getenv("NOTIFY_SOCKET");
  if (where == nullptr || *where == '\0') return;
  sockaddr_un addr{.sun_family = AF_UNIX};
  const size_t len = std::strlen(where);
  if (len >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, where, len);
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // an abstract socket
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return;
  (void)::sendto(fd.Get(), state.data(), state.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&addr),
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len));
}

base::Result<std::string> ServiceUnitText(const ServiceSettings& s, const std::string& executable) {
  auto program = UnitWord(executable);
  if (!program) return base::Fail(program.error());
  std::string command = *program;
  for (const std::string& word : s.arguments) {
    auto quoted = UnitWord(word);
    if (!quoted) return base::Fail(quoted.error());
    command += " " + *quoted;
  }
  if (s.description.find_first_of("\r\n") != std::string::npos ||
      s.display_name.find_first_of("\r\n") != std::string::npos) {
    return base::Fail(base::Error("a service's names are one line each"));
  }
  const auto restart = std::chrono::duration_cast<std::chrono::milliseconds>(s.restart_delay);
  return fmt::format(
      "# {display}: the service of this PC, registered by its program; registering it again\n"
      "# writes this file anew.\n"
      "[Unit]\n"
      "Description={description}\n"
      "Wants=network-online.target\n"
      "After=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "NotifyAccess=main\n"
      "ExecStart={command}\n"
      "Restart=on-failure\n"
      "RestartSec={restart}ms\n"
      "KillMode=mixed\n"
      "TimeoutStopSec={stop}s\n"
      "{sandbox}"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      fmt::arg("display", s.display_name), fmt::arg("description", s.description),
      fmt::arg("command", command), fmt::arg("restart", restart.count()),
      fmt::arg("stop", std::chrono::seconds(kStopTimeout).count()), fmt::arg("sandbox", kSandbox));
}

std::string ServiceControl::UnitPath() const {
  return fmt::format("{}/{}", kUnitFolder, UnitName());
}

base::Result<void> ServiceControl::Install() const {
  std::error_code ec;
  if (std::filesystem::exists(UnitPath(), ec)) return base::Fail(base::Error(ErrServiceExists));
  std::string exe = settings_.executable;
  if (exe.empty()) {
    auto own = ProgramPath();
    if (!own) return base::Fail(own.error());
    exe = std::move(*own);
  }
  auto text = ServiceUnitText(settings_, exe);
  if (!text) return base::Fail(text.error());
  if (auto r = base::WriteFileAtomic(UnitPath(), *text, 0644); !r) return base::Fail(r.error());
  auto undo = [this] {
    std::error_code ignored;
    std::filesystem::remove(UnitPath(), ignored);
    (void)Systemctl({"daemon-reload"});
  };
  if (auto r = Systemctl({"daemon-reload"}); !r) {
    undo();
    return base::Fail(r.error());
  }
  if (auto r = Systemctl({"enable", "--quiet", UnitName()}); !r) {
    undo();
    return base::Fail(r.error());
  }
  return {};
}

base::Result<void> ServiceControl::Uninstall() const {
  std::error_code ec;
  if (!std::filesystem::exists(UnitPath(), ec)) {
    return base::Fail(base::Error(ErrServiceNotInstalled));
  }
  if (auto r = Systemctl({"disable", "--quiet", UnitName()}); !r) return base::Fail(r.error());
  if (!std::filesystem::remove(UnitPath(), ec) && ec) {
    return base::Fail(base::ErrnoError(fmt::format("remove {}", UnitPath()), ec.value()));
  }
  if (auto r = Systemctl({"daemon-reload"}); !r) return base::Fail(r.error());
  return {};
}

base::Result<void> ServiceControl::Start() const {
  auto state = Status();
  if (!state) return base::Fail(state.error());
  if (*state == ServiceState::kRunning) return base::Fail(base::Error(ErrServiceRunning));
  if (auto r = Systemctl({"start", UnitName()}); !r) return base::Fail(r.error());
  return {};
}

base::Result<void> ServiceControl::Stop() const {
  auto state = Status();
  if (!state) return base::Fail(state.error());
  if (*state != ServiceState::kRunning) return base::Fail(base::Error(ErrServiceNotRunning));
  if (auto r = Systemctl({"stop", UnitName()}); !r) return base::Fail(r.error());
  const auto deadline = std::chrono::steady_clock::now() + kStopLimit;
  for (;;) {
    auto props = Show(UnitName());
    if (!props) return base::Fail(props.error());
    const std::string& active = (*props)["ActiveState"];
    if (active == "inactive" || active == "failed") return {};
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::Fail(base::Errorf("the service did not stop within {}",
                                     base::FormatDuration(kStopLimit)));
    }
    std::this_thread::sleep_for(kStopPoll);
  }
}

base::Result<void> ServiceControl::Restart() const {
  if (auto r = Stop(); !r) return r;
  return Start();
}

base::Result<ServiceState> ServiceControl::Status() const {
  std::error_code ec;
  if (!std::filesystem::exists(UnitPath(), ec)) {
    return base::Fail(base::Error(ErrServiceNotInstalled));
  }
  auto props = Show(UnitName());
  if (!props) return base::Fail(props.error());
  if ((*props)["LoadState"] == "not-found") return base::Fail(base::Error(ErrServiceNotInstalled));
  return StateOf((*props)["ActiveState"]);
}

base::Result<void> ServiceControl::Control(std::string_view action) const {
  base::Result<void> r;
  if (action == "install") {
    r = Install();
  } else if (action == "uninstall") {
    r = Uninstall();
  } else if (action == "start") {
    r = Start();
  } else if (action == "stop") {
    r = Stop();
  } else if (action == "restart") {
    r = Restart();
  } else {
    return base::Fail(base::Errorf(
        "unknown service action {:?}: use install, uninstall, start, stop or restart", action));
  }
  if (!r) return base::Fail(ActionError(action, settings_, r.error()));
  return {};
}

}  // namespace tarn::platform
