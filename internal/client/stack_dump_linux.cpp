// Linux shows a thread's name, scheduling state and kernel wait channel in /proc, but no user
// call stack of another thread. So each thread is asked, with a signal, to record its own
// stack with backtrace(3). The frames name the functions of shared libraries; the program's
// own functions are not in its dynamic symbol table and show as offsets into the program file
// ("tarnex+0x1a2b3"), which addr2line resolves against the build's debug information. A
// thread that blocks the signal, or is stopped, shows no stack; inlined calls show no frame.
#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/client/stack_dump.h"

namespace tarn::client {
namespace {

constexpr int kMaxFrames = 64;
constexpr auto kAnswerWait = std::chrono::seconds(1);

int StackSignal() { return SIGRTMAX - 1; }

// One thread's place in a capture. The signal handler moves it from armed to writing to done;
// the capturing thread takes back what is still armed once no handler can see the capture.
enum SlotState : int { kIdle, kArmed, kWriting, kDone };

struct Slot {
  std::atomic<pid_t> tid{0};
  std::atomic<int> state{kIdle};
  int frames = 0;
  void* pc[kMaxFrames] = {};
};

struct Capture {
  Slot* slots = nullptr;
  size_t count = 0;
};

std::atomic<Capture*> g_capture{nullptr};
std::atomic<int> g_in_handler{0};

// Runs on the signalled thread: only async-signal-safe work, and backtrace, which is safe
// once libgcc's unwinder has been loaded (Warm below).
void OnStackSignal(int) {
  const int saved_errno = errno;
  g_in_handler.fetch_add(1);
  if (Capture* c = g_capture.load(); c != nullptr) {
    const auto self = static_cast<pid_t>(syscall(SYS_gettid));
    for (size_t i = 0; i < c->count; ++i) {
      Slot& s = c->slots[i];
      int armed = kArmed;
      if (s.tid.load() == self && s.state.compare_exchange_strong(armed, kWriting)) {
        s.frames = backtrace(s.pc, kMaxFrames);
        s.state.store(kDone);
        break;
      }
    }
  }
  g_in_handler.fetch_sub(1);
  errno = saved_errno;
}

void InstallHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    void* warm[1];
    (void)backtrace(warm, 1);  // loads the unwinder outside any signal handler
    struct sigaction sa = {};
    sa.sa_handler = OnStackSignal;
    sa.sa_flags = SA_RESTART;  // blocking calls carry on after the handler where they can
    sigemptyset(&sa.sa_mask);
    sigaction(StackSignal(), &sa, nullptr);
  });
}

std::string ProcText(int64_t tid, const char* what) {
  auto text = base::ReadFileIfExists(fmt::format("/proc/self/task/{}/{}", tid, what));
  return text && *text ? std::string(base::TrimSpace(**text)) : std::string();
}

std::string StateWord(char code) {
  switch (code) {
    case 'R':
      return "running";
    case 'S':
      return "sleeping";
    case 'D':
      return "waiting for the disk or a device";
    case 'T':
      return "stopped";
    case 't':
      return "stopped by a tracer";
    case 'Z':
      return "ended";
    default:
      return {};
  }
}

// The state letter follows the name, which sits in parentheses and may hold any byte.
std::string ThreadState(int64_t tid) {
  const std::string stat = ProcText(tid, "stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return {};
  return StateWord(stat[close + 2]);
}

std::vector<int64_t> ThreadIds() {
  std::vector<int64_t> ids;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return ids;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    const long long id = std::strtoll(e->d_name, &end, 10);
    if (id > 0 && end != nullptr && *end == '\0') ids.push_back(id);
  }
  closedir(dir);
  std::ranges::sort(ids);
  return ids;
}

std::string Demangled(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

std::string Basename(const char* path) {
  std::string_view p(path != nullptr ? path : "?");
  const size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string FrameLine(int index, void* pc) {
  Dl_info info{};
  if (dladdr(pc, &info) == 0) return fmt::format("#{} {}", index, pc);
  const std::string file = Basename(info.dli_fname);
  const auto addr = reinterpret_cast<uintptr_t>(pc);
  if (info.dli_sname != nullptr && info.dli_saddr != nullptr) {
    return fmt::format("#{} {}+{:#x} ({})", index, Demangled(info.dli_sname),
                       addr - reinterpret_cast<uintptr_t>(info.dli_saddr), file);
  }
  return fmt::format("#{} {}+{:#x}", index, file,
                     addr - reinterpret_cast<uintptr_t>(info.dli_fbase));
}

std::vector<std::string> FrameLines(void* const* pc, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(FrameLine(i, pc[i]));
  return out;
}

}  // namespace

std::vector<ThreadStack> CaptureThreads() {
  static std::mutex one_at_a_time;
  std::lock_guard lock(one_at_a_time);
  InstallHandler();

  const auto self = static_cast<int64_t>(syscall(SYS_gettid));
  const std::vector<int64_t> ids = ThreadIds();
  auto slots = std::make_unique<Slot[]>(ids.size());
  Capture capture{slots.get(), ids.size()};
  for (size_t i = 0; i < ids.size(); ++i) {
    slots[i].tid.store(static_cast<pid_t>(ids[i]));
    slots[i].state.store(ids[i] == self ? kIdle : kArmed);
  }
  g_capture.store(&capture);
  const pid_t pid = getpid();
  for (size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] == self) continue;
    if (syscall(SYS_tgkill, pid, static_cast<pid_t>(ids[i]), StackSignal()) != 0) {
      int armed = kArmed;
      slots[i].state.compare_exchange_strong(armed, kIdle);  // gone meanwhile
    }
  }
  const auto until = std::chrono::steady_clock::now() + kAnswerWait;
  const auto pending = [&] {
    for (size_t i = 0; i < ids.size(); ++i) {
      const int st = slots[i].state.load();
      if (st == kArmed || st == kWriting) return true;
    }
    return false;
  };
  while (pending() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // No handler may touch the slots once they go: wait for those already inside.
  g_capture.store(nullptr);
  while (g_in_handler.load() != 0) std::this_thread::yield();

  std::vector<ThreadStack> out;
  for (size_t i = 0; i < ids.size(); ++i) {
    ThreadStack t{.id = ids[i],
                  .name = ProcText(ids[i], "comm"),
                  .state = ThreadState(ids[i]),
                  .wait = ProcText(ids[i], "wchan")};
    if (t.wait == "0") t.wait.clear();
    if (ids[i] == self) {
      void* pc[kMaxFrames];
      t.frames = FrameLines(pc, backtrace(pc, kMaxFrames));
      t.answered = true;
    } else if (slots[i].state.load() == kDone) {
      t.frames = FrameLines(slots[i].pc, slots[i].frames);
      t.answered = true;
    }
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace tarn::client
