/*
 * Checks that one text dump covers both a thread running a named task and a plain thread that
 * blocks every signal. Both are parked on condition variables while Stacks() runs; they are then
 * released and waited for before the text is searched.
 */
#include "internal/client/stack_dump.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "internal/base/task.h"

namespace tarn::client {
namespace {

// A task that waits until released.
struct Parked {
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  void Wait() {
    std::unique_lock lock(mu);
    // The predicate is checked before sleeping, so a Release() that comes first is not lost and a
    // spurious wake-up keeps waiting.
    cv.wait(lock, [&] { return go; });
  }
  void Release() {
    {
      std::lock_guard lock(mu);
      go = true;
    }
    cv.notify_all();
  }
};

TEST(StackDump, ListsEveryThreadWithItsTaskAndStack) {
  Parked parked;
  const base::Task task = base::StartTask("stack-probe", [&] { parked.Wait(); });
  // A thread that blocks every signal cannot give its stack, and must not hold the dump up
  // for long.
  Parked deaf;
  std::promise<void> deaf_ready;
  std::thread blocked([&] {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    pthread_setname_np(pthread_self(), "deaf-thread");
    // Set only once the mask and the name are in place, so the dump cannot meet the thread before
    // either.
    deaf_ready.set_value();
    deaf.Wait();
  });
  deaf_ready.get_future().wait();
  std::vector<base::TaskInfo> running;
  // Polls until the task is listed with a nonzero thread id, up to 1000 tries 1 ms apart.
  for (int i = 0; i < 1000 && running.empty(); ++i) {
    for (const auto& t : base::RunningTasks()) {
      if (t.name == "stack-probe" && t.thread_id != 0) running.push_back(t);
    }
    if (running.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(running.size(), 1u);

  const std::string dump = Stacks();
  // Released and joined before the text is checked: a failing ASSERT returns at once, and
  // destroying a joinable std::thread ends the process.
  parked.Release();
  deaf.Release();
  task.Wait();
  blocked.join();

  const std::string probe =
      fmt::format("\nthread {} \"stack-probe\" (task {} \"stack-probe\", running ",
                  running[0].thread_id, running[0].id);
  const size_t at = dump.find(probe);
  ASSERT_NE(at, std::string::npos) << dump;
  // Its stack follows: frames, innermost first, down to the waiting call in the C library.
  const std::string section = dump.substr(at, dump.find("\nthread ", at + 1) - at);
  EXPECT_NE(section.find(": sleeping"), std::string::npos) << section;
  EXPECT_NE(section.find("\n  #0 "), std::string::npos) << section;
  EXPECT_NE(section.find("libc.so"), std::string::npos) << section;

  const size_t deaf_at = dump.find("\"deaf-thread\"");
  ASSERT_NE(deaf_at, std::string::npos);
  EXPECT_NE(dump.find("(no stack: the thread did not answer)", deaf_at), std::string::npos)
      << dump.substr(deaf_at, 600);
}

}  // namespace
}  // namespace tarn::client
