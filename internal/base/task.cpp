#include "internal/base/task.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <pthread.h>
#include <unistd.h>

namespace tarn::base {

struct Task::State {
  TaskInfo info;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread::id thread;
};

namespace {

struct Registry {
  std::mutex mu;
  uint64_t next_id = 1;
  std::map<uint64_t, TaskInfo> running;
};

Registry& Tasks() {
  static auto* registry = new Registry;  // never destroyed: tasks may end after main
  return *registry;
}

}  // namespace

Task StartTask(std::string name, std::function<void()> fn) {
  auto state = std::make_shared<Task::State>();
  state->info.name = std::move(name);
  state->info.started = std::chrono::system_clock::now();
  // The new thread waits for this lock before it reads anything of the state, so the task
  // can be registered once its thread exists: a thread that cannot be started (std::thread
  // throws at the system's task limit) leaves no task behind.
  std::lock_guard lock(state->mu);  // Wait() must see the thread id
  std::thread t([state, fn = std::move(fn)]() mutable {
    {
      std::lock_guard l(state->mu);
    }
    {
      auto& reg = Tasks();
      std::lock_guard l(reg.mu);
      if (auto it = reg.running.find(state->info.id); it != reg.running.end()) {
        it->second.thread_id = gettid();
      }
    }
    // Thread names are cut to 15 bytes by the kernel.
    pthread_setname_np(pthread_self(), state->info.name.substr(0, 15).c_str());
    fn();
    fn = nullptr;  // release what the task held before anyone learns it ended
    {
      auto& reg = Tasks();
      std::lock_guard l(reg.mu);
      reg.running.erase(state->info.id);
    }
    std::lock_guard l(state->mu);
    state->done = true;
    state->cv.notify_all();
  });
  {
    auto& reg = Tasks();
    std::lock_guard reg_lock(reg.mu);
    state->info.id = reg.next_id++;
    reg.running.emplace(state->info.id, state->info);
  }
  state->thread = t.get_id();
  t.detach();
  Task task;
  task.state_ = state;
  return task;
}

void Task::Wait() const {
  if (!state_) return;
  std::unique_lock lock(state_->mu);
  if (state_->thread == std::this_thread::get_id()) return;
  state_->cv.wait(lock, [&] { return state_->done; });
}

bool Task::Done() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mu);
  return state_->done;
}

const std::string& Task::Name() const {
  static const std::string none;
  return state_ ? state_->info.name : none;
}

std::vector<TaskInfo> RunningTasks() {
  auto& reg = Tasks();
  std::lock_guard lock(reg.mu);
  std::vector<TaskInfo> out;
  out.reserve(reg.running.size());
  for (const auto& [id, info] : reg.running) out.push_back(info);
  return out;
}

}  // namespace tarn::base
