// For tests of loops that wait on a clock and arm their next timer only once a round is over
// (a health check, a scheduler): a FakeClock that also counts the timers armed, by duration,
// so that a test can wait for a round's end. A count of pending timers cannot tell that: the
// round may arm timers of its own on the same clock (a time limit for a request).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "internal/base/clock.h"

namespace tarn::base::testing {

class ArmedClock : public Clock {
 public:
  ArmedClock() = default;
  explicit ArmedClock(Time start) : fake_(start) {}

  Time Now() override { return fake_.Now(); }
  MonoTime Mono() override { return fake_.Mono(); }
  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    auto timer = fake_.AfterFunc(d, std::move(fn));
    std::lock_guard lock(mu_);
    ++armed_[d];
    changed_.notify_all();
    return timer;
  }

  void Advance(Duration d) { fake_.Advance(d); }
  void SetWall(Duration d) { fake_.SetWall(d); }
  bool AwaitPending(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return fake_.AwaitPending(n, limit);
  }

  // How many timers of `d` were armed so far.
  size_t Armed(Duration d) {
    std::lock_guard lock(mu_);
    return armed_[d];
  }
  // Waits in real time until n timers of `d` were armed; false after `limit`.
  bool AwaitArmed(Duration d, size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return armed_[d] >= n; });
  }
  // One round of a loop whose timer is `d`: moves time on by `d` and waits until the loop has
  // armed its next timer, which it does once the round is over.
  bool Round(Duration d) {
    const size_t before = Armed(d);
    fake_.Advance(d);
    return AwaitArmed(d, before + 1);
  }

 private:
  FakeClock fake_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<Duration, size_t> armed_;
};

}  // namespace tarn::base::testing
