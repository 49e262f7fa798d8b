/*
 * Works out the user's folders from environment variables, takes a named file lock, reads and
 * writes autostart files, and starts programs that outlive the call. The path functions come
 * first: a caller passes the user's and the machine's autostart paths they return to
 * AutostartInForce or SetUserAutostart, and both of these judge files through FirstFileSays. Text
 * is escaped when an entry is written and unescaped when it is read, while the quoting of Exec
 * arguments is a separate step the caller takes before filling in a command. No state is kept
 * here, so each call works from the environment and files as they are then.
 */
#include "internal/platform/user_desktop.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <sstream>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/system_error.h"

namespace tarn::platform {
namespace {

std::string HomeFolder() {
  std::string home = base::EnvValue("HOME");
  return home.empty() ? "/" : home;
}

// An empty or relative value leads to the fallback: with HOME=/home/u and XDG_DATA_HOME=share, the
// data folder starts at /home/u/.local/share.
std::string XdgFolder(const char* variable, std::string_view fallback_below_home) {
  std::string dir = base::EnvValue(variable);
  // The base-directory rules ignore relative paths.
  if (!dir.empty() && dir.front() == '/') return dir;
  return HomeFolder() + "/" + std::string(fallback_below_home);
}

// A desktop file's string escapes: backslash, line breaks and tabs.
std::string EscapeDesktopString(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out;
}

// Undoes EscapeDesktopString and also reads \s as a space. A doubled backslash becomes one through
// the default case, and a lone backslash at the very end is kept as it stands.
std::string UnescapeDesktopString(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    switch (s[++i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      default: out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string UserDataFolder() {
  return XdgFolder("XDG_DATA_HOME", ".local/share") + "/Nexlor Tarn";
}

std::string UserRuntimeFolder() {
  std::string dir = base::EnvValue("XDG_RUNTIME_DIR");
  if (!dir.empty() && dir.front() == '/') return dir;
  // The user id in the name gives each user a folder of their own under the shared /tmp.
  return "/tmp/tarn-runtime-" + std::to_string(getuid());
}

base::Result<std::optional<InstanceLock>> AcquireInstanceLock(std::string_view name) {
  const std::string dir = UserRuntimeFolder();
  // A folder that is already there is no failure at this point; the checks below decide whether it
  // can be used.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::Fail(base::ErrnoError("mkdir " + dir));
  // A fallback folder under /tmp must be our own, or another user could hold our lock.
  struct stat st{};
  // lstat does not follow a symbolic link, so a link under this name fails the directory test even
  // when it points to a folder of this user.
  if (lstat(dir.c_str(), &st) != 0) return base::Fail(base::ErrnoError("stat " + dir));
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid()) {
    return base::Fail(base::Error("the runtime folder " + dir + " is not this user's own"));
  }
  return FileLock::Try(dir + "/" + std::string(name) + ".lock");
}

std::string UserAutostartPath(std::string_view file_name) {
  return XdgFolder("XDG_CONFIG_HOME", ".config") + "/autostart/" + std::string(file_name);
}

std::string MachineAutostartPath(std::string_view file_name) {
  return "/etc/xdg/autostart/" + std::string(file_name);
}

std::vector<std::string> MachineAutostartPaths(std::string_view file_name) {
  std::vector<std::string> paths;
  std::istringstream dirs(base::EnvValue("XDG_CONFIG_DIRS"));
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // The base-directory rules ignore relative paths.
    if (!dir.empty() && dir.front() == '/') {
      paths.push_back(dir + "/autostart/" + std::string(file_name));
    }
  }
  // Reached with nothing collected when the variable is empty or lists relative folders alone, so
  // the result has at least one path.
  if (paths.empty()) paths.push_back(MachineAutostartPath(file_name));
  return paths;
}

base::Result<std::optional<AutostartEntry>> ReadAutostart(const std::string& path) {
  auto text = base::ReadFileIfExists(path);
  if (!text) return base::Fail(text.error());
  // A missing file is a success that holds nothing, which keeps it apart from the read failure
  // above.
  if (!*text) return std::optional<AutostartEntry>();
  AutostartEntry entry;
  bool in_entry = false, has_command = false;
  std::istringstream lines(**text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with('[')) {
      // Keys count inside this group alone, so an Exec line under another group cannot replace the
      // entry's command.
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry) continue;
    // The first equals sign splits the line, so a value may hold more of them: Exec=env A=1 app
    // gives the value "env A=1 app".
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    const std::string value = UnescapeDesktopString(line.substr(eq + 1));
    if (key == "Name") entry.name = value;
    if (key == "Exec") {
      entry.command = value;
      // With several Exec lines the last one counts, and an empty last one leaves the entry
      // without a command.
      has_command = !value.empty();
    }
    // GNOME's own switch says the same as Hidden.
    if ((key == "Hidden" && value == "true") ||
        (key == "X-GNOME-Autostart-enabled" && value == "false")) {
      entry.hidden = true;
    }
  }
  if (!has_command && !entry.hidden) return std::optional<AutostartEntry>();
  return std::optional<AutostartEntry>(std::move(entry));
}

base::Result<void> WriteAutostart(const std::string& path, const AutostartEntry& entry) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (ec) return base::Fail(base::Error("make the folder of " + path + ": " + ec.message()));
  // The command is escaped on top of its quoting: a backslash that QuoteExecArgument put in is
  // doubled in the file and comes back single from ReadAutostart. Both off switches are written to
  // agree, because the reader takes either one as hidden.
  const std::string text = "[Desktop Entry]\nType=Application\nName=" +
                           EscapeDesktopString(entry.name) +
                           "\nExec=" + EscapeDesktopString(entry.command) +
                           (entry.hidden ? "\nHidden=true" : "") +
                           "\nTerminal=false\nX-GNOME-Autostart-enabled=" +
                           (entry.hidden ? "false" : "true") + "\n";
  return base::WriteFileAtomic(path, text, 0644);
}

namespace {

// What the first existing file of the paths says; none when no file exists.
std::optional<bool> FirstFileSays(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    std::error_code ec;
    // The error code keeps this from throwing; a path that cannot be examined is passed over like
    // a missing one.
    if (!std::filesystem::exists(path, ec)) continue;
    auto entry = ReadAutostart(path);
    // An existing file that cannot be read or names no command still decides, as off, and later
    // paths are not asked.
    return entry && *entry && !(*entry)->hidden;
  }
  return std::nullopt;
}

}  // namespace

bool AutostartInForce(const std::string& user_path, const std::vector<std::string>& machine_paths) {
  std::vector<std::string> paths = {user_path};
  paths.insert(paths.end(), machine_paths.begin(), machine_paths.end());
  return FirstFileSays(paths).value_or(false);
}

base::Result<void> SetUserAutostart(const std::string& user_path,
                                    const std::vector<std::string>& machine_paths, bool on,
                                    const AutostartEntry& entry) {
  if (on) {
    // The flag is cleared on a copy, so switching on works even when the caller passes an entry
    // marked hidden.
    AutostartEntry shown = entry;
    shown.hidden = false;
    return WriteAutostart(user_path, shown);
  }
  // The user's own file is left out of the question, since it is what is about to change. If the
  // machine's files would start nothing, removing the user's file is enough; otherwise removal
  // would let the machine's entry take effect again.
  if (!FirstFileSays(machine_paths).value_or(false)) return RemoveAutostart(user_path);
  AutostartEntry hidden = entry;
  hidden.hidden = true;
  return WriteAutostart(user_path, hidden);
}

base::Result<void> RemoveAutostart(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return base::Fail(base::ErrnoError("remove " + path));
  return {};
}

std::string QuoteExecArgument(std::string_view arg) {
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string percent_safe;
  // The Exec key reads a percent sign as the start of a field code, so a literal one is doubled.
  // That alone needs no quotes: 50% becomes 50%%.
  for (char c : arg) percent_safe += c == '%' ? std::string("%%") : std::string(1, c);
  // An empty argument must go on to the quotes, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(kReserved) == std::string_view::npos) return percent_safe;
  std::string out = "\"";
  for (char c : percent_safe) {
    // These four keep a special meaning inside double quotes, so a$b is written as "a\$b".
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

base::Result<void> StartReaped(std::vector<std::string> argv,
                               std::vector<std::pair<std::string, std::string>> env) {
  // Its output stays ours, so that it can go on writing after we end.
  auto started = base::StartProcess(
      {.argv = std::move(argv), .env = std::move(env), .inherit_output = true});
  if (!started) return base::Fail(started.error());
  // The detached thread owns the process handle, which lets the caller return at once. Its wait
  // collects the exit status; without it the ended child would stay a zombie for as long as this
  // process runs.
  std::thread([p = std::move(*started)]() mutable {
    p.in.Reset();  // it reads the end of its input
    // A signal can break off the wait before the child has ended, and only that case is tried
    // again.
    while (waitpid(p.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

base::Result<void> OpenInBrowser(std::string_view url) {
  // Success means that xdg-open was started, not that a page was shown.
  return StartReaped({"xdg-open", std::string(url)});
}

}  // namespace tarn::platform
