// For tests of calls that block until something ends them (a read that waits for data, a lock,
// an accept): runs the call in a thread of its own and waits until that thread sleeps in the
// kernel, so that what is to end the call comes while it waits, not before it began.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace tarn::base::testing {

template <class T>
class BlockingCall {
 public:
  template <class F>
  explicit BlockingCall(F fn)
      : result_(std::async(std::launch::async, [this, fn = std::move(fn)]() mutable {
          tid_ = ::gettid();
          return fn();
        })) {}

  // Whether the call's thread went to sleep (state S or D) within the limit.
  bool AwaitBlocked(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (const pid_t tid = tid_.load(); tid != 0 && Sleeping(tid)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  // The call's result, once it has returned.
  T Get() { return result_.get(); }

 private:
  static bool Sleeping(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const size_t name_end = stat.rfind(')');  // the name may hold blanks and parentheses
    if (name_end == std::string::npos || name_end + 2 >= stat.size()) return false;
    const char state = stat[name_end + 2];
    return state == 'S' || state == 'D';
  }

  std::atomic<pid_t> tid_{0};
  std::future<T> result_;
};

template <class F>
BlockingCall(F) -> BlockingCall<std::invoke_result_t<F>>;

}  // namespace tarn::base::testing
