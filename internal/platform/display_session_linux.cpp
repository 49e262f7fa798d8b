// Sessions from logind, asked through loginctl; the display's authority file from the
// environment of the session's first process.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/platform/display_session.h"

namespace tarn::platform {
namespace {

// The limit covers one loginctl run, not a whole lookup: LogindSessions runs it once for the list
// and once more for each listed session, so three sessions can take up to 20 seconds.
constexpr auto kLoginctlLimit = std::chrono::seconds(5);

// The machine was booted with systemd, whose logind keeps the sessions.
bool LogindRuns() {
  struct stat st{};
  return stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

base::Result<std::string> Loginctl(std::vector<std::string> args) {
  args.insert(args.begin(), "loginctl");
  auto r = base::RunProcess(base::Context::Background(),
                            {.argv = std::move(args), .timeout = kLoginctlLimit});
  if (!r.Ok()) return base::Fail(*r.error);
  return std::move(r.out);
}

// Reads "Key=value" lines, split at the first "=", so a value may hold more of them. Lines without
// "=" and unknown keys are skipped, and a key that does not appear leaves its field at the
// default. "Active=yes" gives true and any other word false; a Leader that is no number becomes 0,
// which AuthorityOf turns away.
LoginSession ParseShowSession(std::string_view text) {
  LoginSession s;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string_view key = std::string_view(line).substr(0, eq);
    const std::string value(base::TrimSpace(std::string_view(line).substr(eq + 1)));
    if (key == "Id") s.id = value;
    else if (key == "Name") s.user = value;
    else if (key == "Seat") s.seat = value;
    else if (key == "Display") s.display = value;
    else if (key == "State") s.state = value;
    else if (key == "Class") s.klass = value;
    else if (key == "Active") s.active = value == "yes";
    else if (key == "Leader") s.leader = std::atoi(value.c_str());
  }
  return s;
}

// Only a failed listing is an error. A session whose details cannot be read, for instance because
// it ended since the listing, is left out and the rest are kept in loginctl's order.
base::Result<std::vector<LoginSession>> LogindSessions() {
  auto list = Loginctl({"list-sessions", "--no-legend", "--no-pager"});
  if (!list) return base::Fail(list.error());
  std::vector<LoginSession> sessions;
  std::istringstream lines(*list);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string id;
    // Only the first word of a row, the id, is used; the other fields come from show-session by
    // name, so the layout of the list does not matter.
    if (!(words >> id)) continue;
    auto shown = Loginctl({"show-session", id, "--no-pager", "-p", "Id", "-p", "Name", "-p",
                           "Seat", "-p", "Display", "-p", "State", "-p", "Class", "-p",
                           "Active", "-p", "Leader"});
    if (shown) sessions.push_back(ParseShowSession(*shown));
  }
  return sessions;
}

// XAUTHORITY of the process, or empty.
std::string AuthorityOf(int pid) {
  if (pid <= 0) return "";
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  const std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  constexpr std::string_view kName = "XAUTHORITY=";
  // The entries are separated by NUL bytes. For "A=1\0XAUTHORITY=/x\0" the first entry is 0 to 3
  // and the next starts at 4. The min covers a last entry without a NUL, where find gives npos. An
  // environment that cannot be read is empty, so the loop does not run.
  for (size_t at = 0; at < env.size();) {
    const size_t end = std::min(env.find('\0', at), env.size());
    const std::string_view var = std::string_view(env).substr(at, end - at);
    if (var.starts_with(kName)) return std::string(var.substr(kName.size()));
    at = end + 1;
  }
  return "";
}

std::string HomeAuthority(const std::string& user) {
  if (user.empty()) return "";
  struct passwd pw{};
  struct passwd* found = nullptr;
  char buf[4096];
  // For an unknown user getpwnam_r returns 0 and leaves `found` null, so both are checked. The
  // strings in `pw` point into `buf`, so the path is built before it goes out of scope.
  if (getpwnam_r(user.c_str(), &pw, buf, sizeof buf, &found) != 0 || found == nullptr) return "";
  std::string path = std::string(pw.pw_dir) + "/.Xauthority";
  return access(path.c_str(), R_OK) == 0 ? path : "";
}

base::Result<DisplaySession> FromSessionManager() {
  auto sessions = LogindSessions();
  if (!sessions) return base::Fail(sessions.error());
  auto pick = PickLoginSession(*sessions);
  if (!pick) return base::Fail(base::Error(ErrNoScreenSession));
  const LoginSession& s = (*sessions)[*pick];
  // Only a session of class "user" reports a user; for the sign-in screen the field stays empty.
  // The home folder fallback below still takes s.user, so it also works for the account that the
  // sign-in screen runs as.
  const std::string user = s.klass == "user" ? s.user : "";
  std::string auth = AuthorityOf(s.leader);
  if (auth.empty()) auth = HomeAuthority(s.user);
  return DisplaySession{.id = s.id, .display = s.display, .xauthority = auth, .user = user};
}

// Only the display is required: missing or empty, it means that there is no screen session.
// Authority and user become empty when missing, but a store that cannot be read or a value of
// another type is an error.
base::Result<DisplaySession> FromSettings(const Registry& registry) {
  auto display = registry.ReadString(kTarnKey, kDisplayValue);
  if (!display) return base::Fail(display.error());
  if (!*display || (*display)->empty()) return base::Fail(base::Error(ErrNoScreenSession));
  auto auth = registry.ReadString(kTarnKey, kXAuthorityValue);
  if (!auth) return base::Fail(auth.error());
  auto user = registry.ReadString(kTarnKey, kUserValue);
  if (!user) return base::Fail(user.error());
  return DisplaySession{
      .display = **display, .xauthority = auth->value_or(""), .user = user->value_or("")};
}

}  // namespace

base::Result<DisplaySession> ActiveDisplaySession(const Registry& registry) {
  // A display started outside the session manager (a kiosk, a test) is named by the settings.
  if (LogindRuns()) {
    // Any failure here, also finding no suitable session, moves on to the settings, so the error
    // that the caller sees is the one from FromSettings.
    if (auto s = FromSessionManager()) return s;
  }
  return FromSettings(registry);
}

}  // namespace tarn::platform
