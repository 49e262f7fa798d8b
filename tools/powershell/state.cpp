/*
 * Loads, changes and saves the JSON state file. LoadState reads without a lock, while UpdateState
 * holds a StateLock from its read to its write, so that two processes changing the state at once
 * cannot lose each other's changes. The lock sits on a separate file because the state file is
 * replaced on each write, and a lock on it would stay with the old one.
 */
#include "tools/powershell/state.h"

#include "internal/base/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tarn::powershell {
namespace {

namespace fs = std::filesystem;

// Holds an exclusive lock on a file beside the state file while it lives.
class StateLock {
 public:
  explicit StateLock(const std::string& state_path)
      : fd_(open((state_path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {}
  ~StateLock() {
    if (fd_ >= 0) close(fd_);
  }
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

  base::Result<void> Take() {
    // This errno comes from the constructor's open, so Take() must directly follow construction.
    if (fd_ < 0) return base::Fail(base::Errorf("state lock: {}", std::strerror(errno)));
    while (flock(fd_, LOCK_EX) != 0) {
      // A signal can interrupt the wait; only other errors end it.
      if (errno != EINTR) return base::Fail(base::Errorf("state lock: {}", std::strerror(errno)));
    }
    return {};
  }

 private:
  int fd_;
};

base::Result<void> WriteState(const std::string& path, const State& state) {
  return base::WriteFileAtomic(path, json::Encode(state, {.indent = 2, .escape_html = false}) + "\n",
                               0644);
}

}  // namespace

void AppendTrace(const State& state, std::string_view line) {
  if (state.trace.empty()) return;
  std::ofstream(state.trace, std::ios::app) << getpid() << " " << line << "\n";
}

std::string ProgramDir() {
  std::error_code ec;
  // The link names the real binary, also when the program was started through a symlink.
  return fs::read_symlink("/proc/self/exe", ec).parent_path().string();
}

std::string StatePath() {
  if (const char* path = std::getenv("TARN_POWERSHELL_STATE"); path != nullptr && *path != '\0') {
    return path;
  }
  return (fs::path(ProgramDir()) / "defender-state.json").string();
}

base::Result<State> LoadState(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    // Only a missing file means defaults. An unreadable one must fail, or the next update would
    // start from defaults.
    if (!fs::exists(path)) return State{};
    return base::Fail(base::Errorf("cannot read {}", path));
  }
  std::stringstream text;
  text << in.rdbuf();
  auto state = json::Decode<State>(text.str());
  if (!state) return base::Fail(base::Errorf("{}: {}", path, state.error()));
  return state;
}

// change() must not call UpdateState for the same path: flock treats the second open as a rival,
// and it would wait forever.
base::Result<void> UpdateState(const std::string& path,
                               const std::function<void(State&)>& change) {
  StateLock lock(path);
  if (auto taken = lock.Take(); !taken) return taken;
  auto state = LoadState(path);
  if (!state) return base::Fail(state.error());
  change(*state);
  return WriteState(path, *state);
}

}  // namespace tarn::powershell
