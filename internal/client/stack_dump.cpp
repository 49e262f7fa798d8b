/*
 * Joins a snapshot of the running tasks with one of the process's threads, by thread id, into one
 * text. A thread that matches a task takes it out of the map, so the closing loop can list the
 * tasks left without a thread.
 */
#include "internal/client/stack_dump.h"

#include <fmt/format.h>

#include <chrono>
#include <map>

#include "internal/base/task.h"

namespace tarn::client {
namespace {

std::string TaskLine(const base::TaskInfo& t, base::Time now) {
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - t.started);
  return fmt::format("task {} {:?}, running {}", t.id, t.name, base::FormatDuration(age));
}

}  // namespace

std::string Stacks() {
  const base::Time now = std::chrono::system_clock::now();
  const std::vector<base::TaskInfo> tasks = base::RunningTasks();
  const std::vector<ThreadStack> threads = CaptureThreads();
  std::map<int64_t, const base::TaskInfo*> by_thread;
  for (const base::TaskInfo& t : tasks) {
    // The pointers stay valid because tasks is const and outlives the map.
    if (t.thread_id != 0) by_thread[t.thread_id] = &t;
  }

  std::string out = fmt::format("{} threads, {} tasks\n", threads.size(), tasks.size());
  for (const ThreadStack& th : threads) {
    out += fmt::format("\nthread {} {:?}", th.id, th.name);
    if (auto it = by_thread.find(th.id); it != by_thread.end()) {
      out += " (" + TaskLine(*it->second, now) + ")";
      by_thread.erase(it);
    }
    if (!th.state.empty()) out += ": " + th.state;
    if (!th.wait.empty()) out += ", waiting in " + th.wait;
    out += '\n';
    if (!th.answered) out += "  (no stack: the thread did not answer)\n";
    for (const std::string& f : th.frames) out += "  " + f + '\n';
    // Tasks of threads skipped here stay in by_thread and get a "no thread seen" line below, but
    // those lines start at or past the limit, so the resize drops them.
    if (out.size() >= kMaxStackDump) break;
  }
  for (const base::TaskInfo& t : tasks) {
    if (t.thread_id == 0 || by_thread.contains(t.thread_id)) {
      out += "\n" + TaskLine(t, now) + ": no thread seen\n";
    }
  }
  if (out.size() > kMaxStackDump) out.resize(kMaxStackDump);
  return out;
}

}  // namespace tarn::client
