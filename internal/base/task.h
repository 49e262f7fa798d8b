// Named tasks: threads started through one helper that keeps a registry of what runs, so a
// diagnostic dump can list every task. A task that may outlive its creator must hold what it
// uses by shared_ptr.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/time.h"

namespace tarn::base {

struct TaskInfo {
  uint64_t id = 0;
  std::string name;
  Time started;
  int64_t thread_id = 0;  // the system's id of the task's thread; 0 until it runs
};

// A handle to a started task. Copies refer to the same task; dropping every handle does not
// stop the task.
class Task {
 public:
  Task() = default;
  // Blocks until the task's function has returned. Waiting on the task from inside itself
  // returns at once instead of deadlocking.
  void Wait() const;
  bool Done() const;
  const std::string& Name() const;
  explicit operator bool() const { return state_ != nullptr; }

  struct State;

 private:
  friend Task StartTask(std::string name, std::function<void()> fn);
  std::shared_ptr<State> state_;
};

// Starts fn on a new thread named `name`; an exception escaping fn ends the program. Throws
// std::system_error, and leaves no task, when no thread can be started (the task limit).
Task StartTask(std::string name, std::function<void()> fn);

// The tasks running now, oldest first.
std::vector<TaskInfo> RunningTasks();

}  // namespace tarn::base
