/*
 * Runs real threads against the task registry and Wait(), using signals to hold a task at a known
 * point instead of relying on timing.
 */
#include "internal/base/task.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/clock.h"
#include "internal/base/context.h"

namespace tarn::base {
namespace {

bool Listed(const std::string& name) {
  auto tasks = RunningTasks();
  return std::any_of(tasks.begin(), tasks.end(), [&](const TaskInfo& t) { return t.name == name; });
}

TEST(Task, RegistryListsRunningTasksByName) {
  Signal release;
  Task t = StartTask("registry-probe", [&] { (void)release.Wait(Context::Background()); });
  // StartTask registers the task before it returns, so the name is listed even if the thread has
  // not run yet.
  EXPECT_TRUE(Listed("registry-probe"));
  EXPECT_FALSE(t.Done());
  release.Notify();
  t.Wait();
  EXPECT_TRUE(t.Done());
  EXPECT_FALSE(Listed("registry-probe"));
}

TEST(Task, WaitFromInsideItselfDoesNotDeadlock) {
  std::atomic<bool> returned{false};
  auto holder = std::make_shared<Task>();
  Signal started;
  *holder = StartTask("self-wait", [&, holder] {
    (void)started.Wait(Context::Background());
    holder->Wait();
    returned = true;
  });
  // Notified only after *holder is assigned; otherwise the task could read the handle while it is
  // being written.
  started.Notify();
  Task copy = *holder;
  copy.Wait();
  EXPECT_TRUE(returned.load());
}

TEST(Task, ReleasesItsCapturesBeforeItCountsAsDone) {
  auto token = std::make_shared<int>(1);
  std::weak_ptr<int> weak = token;
  // The move leaves the task with the only strong reference, so weak expires once the captures are
  // released.
  Task t = StartTask("captures", [token = std::move(token)] {});
  t.Wait();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace tarn::base
