// The time source and timers. Every timed rule of the system reads time and waits through a
// Clock, so tests can run it on a FakeClock. All members are safe to call from any thread.
//
// A clock has two readings. Now() is the wall clock: it stamps what is shown or stored, and it
// jumps when NTP or a user sets the time. Mono() only moves forward, at the pace of real time,
// whatever happens to the wall clock: every age, timeout, retry pause and lease is measured on
// it, so that moving the wall clock never makes a fresh thing look old or an old thing fresh.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "internal/base/time.h"

namespace tarn::base {

class Context;


// A pending call of AfterFunc.
class Timer {
 public:
  virtual ~Timer() = default;
  // Prevents the call; true when it had not run yet. Does not wait for a running call.
  virtual bool Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() = 0;
  virtual MonoTime Mono() = 0;
  // Calls fn once, on a thread of the clock's, after d has passed (on the monotonic clock).
  virtual std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) = 0;

  // Waits for d; fails with the context's error when it ends first.
  Result<void> Sleep(const Context& ctx, Duration d);
};

// The machine's clock. Timers run on one shared thread, so their calls must be short.
Clock& RealClock();

// A clock that moves only when a test advances it. Timers due by then run in Advance's thread.
class FakeClock : public Clock {
 public:
  explicit FakeClock(Time start = Time{} + std::chrono::hours(24 * 365 * 56));
  ~FakeClock() override;
  Time Now() override;
  MonoTime Mono() override;
  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override;

  // Moves time forward (both readings), running each timer that falls due in order of its
  // due time.
  void Advance(Duration d);
  // Sets the wall clock forward (or back, for a negative d) as NTP or a user would: the
  // monotonic reading and the timers stay where they are.
  void SetWall(Duration d);
  // The number of timers not yet run or stopped.
  size_t Pending();
  // Waits in real time until at least n timers are pending; false after `limit`.
  bool AwaitPending(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Ticks every period until stopped. Ticks that nobody waits for are coalesced into one, so a
// slow reader never sees a burst.
class Ticker {
 public:
  Ticker(Clock& clock, Duration period);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Waits for the next tick; fails with the context's error when it ends first.
  Result<void> Wait(const Context& ctx);
  // Restarts the period from now.
  void Reset(Duration period);
  void Stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A wake-up flag with room for one pending notice: Notify never blocks, and notices given
// while one is pending collapse into it.
class Signal {
 public:
  void Notify();
  // Takes a pending notice, if any, without waiting.
  bool TryTake();
  // Waits for a notice and takes it; fails with the context's error when it ends first.
  Result<void> Wait(const Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

}  // namespace tarn::base
