/*
 * Supplies real and simulated time behind one interface, and the waits built on it. Real timers
 * share one thread, which takes each due call out of a map and runs it with the lock released; the
 * simulated clock runs due calls on the thread that calls Advance. Sleep and Ticker arm their
 * timers through AfterFunc, so they work with either clock. In both clocks a call is claimed by
 * removing its entry under the lock, so Stop returns true only if it got there first.
 */
#include "internal/base/clock.h"

#include <map>
#include <queue>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/wait.h"

namespace tarn::base {
namespace {

// One thread runs the due calls of every real timer in order of their due times.
class RealTimers {
 public:
  uint64_t Add(std::chrono::steady_clock::time_point due, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    if (!started_) {
      std::thread([this] { Run(); }).detach();
      started_ = true;
    }
    const uint64_t id = next_id_++;
    calls_.emplace(id, std::move(fn));
    queue_.push({due, id});
    cv_.notify_one();
    return id;
  }

  // True if the call had not been taken yet. The queue entry stays until its due time, when Run
  // finds no call under that id and drops it.
  bool Cancel(uint64_t id) {
    std::lock_guard lock(mu_);
    return calls_.erase(id) > 0;
  }

 private:
  struct Due {
    std::chrono::steady_clock::time_point at;
    uint64_t id;
    // With std::greater the earliest time is on top; equal times go by the lower id, so in the
    // order they were added.
    bool operator>(const Due& o) const { return at > o.at || (at == o.at && id > o.id); }
  };

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      const Due next = queue_.top();
      if (std::chrono::steady_clock::now() < next.at) {
        cv_.wait_until(lock, next.at);
        continue;
      }
      queue_.pop();
      auto it = calls_.find(next.id);
      if (it == calls_.end()) continue;  // stopped
      std::function<void()> fn = std::move(it->second);
      calls_.erase(it);
      // Released so that fn can itself add or cancel timers. A slow fn holds up every other real
      // timer, as they share this thread.
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::function<void()>> calls_;
  std::priority_queue<Due, std::vector<Due>, std::greater<>> queue_;
};

RealTimers& Timers() {
  static auto* timers = new RealTimers;  // never destroyed: its thread may outlive main
  return *timers;
}

class RealTimer : public Timer {
 public:
  explicit RealTimer(uint64_t id) : id_(id) {}
  bool Stop() override { return Timers().Cancel(id_); }

 private:
  uint64_t id_;
};

class SystemClock : public Clock {
 public:
  Time Now() override { return std::chrono::system_clock::now(); }
  MonoTime Mono() override { return std::chrono::steady_clock::now(); }
  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    const auto due = std::chrono::steady_clock::now() + d;
    return std::make_unique<RealTimer>(Timers().Add(due, std::move(fn)));
  }
};

// Wakes one waiter from a timer, a context end or a notice. Shared so that a late callback
// never touches a waiter that has gone.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  // Stays set, so a wake that comes before the wait starts is not lost.
  bool woken = false;
  void Wake() {
    std::lock_guard lock(mu);
    woken = true;
    cv.notify_all();
  }
};

}  // namespace

Clock& RealClock() {
  static auto* clock = new SystemClock;
  return *clock;
}

Result<void> Clock::Sleep(const Context& ctx, Duration d) {
  if (ctx.Done()) return Fail(*ctx.Err());
  if (d <= Duration::zero()) return {};
  auto waiter = std::make_shared<Waiter>();
  auto timer = AfterFunc(d, [waiter] { waiter->Wake(); });
  const uint64_t id = ctx.OnDone([waiter] { waiter->Wake(); });
  {
    std::unique_lock lock(waiter->mu);
    waiter->cv.wait(lock, [&] { return waiter->woken; });
  }
  ctx.RemoveOnDone(id);
  // Stop fails once the timer's call was taken, so a sleep whose time ran out succeeds even if the
  // context ended at the same moment. When Stop succeeds, the wake came from the context.
  const bool fired = !timer->Stop();
  if (!fired && ctx.Done()) return Fail(*ctx.Err());
  return {};
}

// ---- FakeClock

struct FakeClock::State {
  std::mutex mu;
  std::condition_variable changed;
  Time now;
  // Starts far from MonoTime{}, so that a zero reading keeps meaning "never".
  MonoTime mono = MonoTime{} + std::chrono::hours(24 * 365);
  uint64_t next_id = 1;
  std::multimap<MonoTime, std::pair<uint64_t, std::function<void()>>> timers;

  bool Remove(uint64_t id) {
    std::lock_guard lock(mu);
    for (auto it = timers.begin(); it != timers.end(); ++it) {
      if (it->second.first == id) {
        timers.erase(it);
        changed.notify_all();
        return true;
      }
    }
    return false;
  }
};

namespace {
class FakeTimer : public Timer {
 public:
  FakeTimer(std::weak_ptr<FakeClock::State> s, uint64_t id) : state_(std::move(s)), id_(id) {}
  bool Stop() override {
    auto s = state_.lock();
    return s && s->Remove(id_);
  }

 private:
  std::weak_ptr<FakeClock::State> state_;
  uint64_t id_;
};
}  // namespace

FakeClock::FakeClock(Time start) : state_(std::make_shared<State>()) {
  state_->now = start;
}
FakeClock::~FakeClock() = default;

Time FakeClock::Now() {
  std::lock_guard lock(state_->mu);
  return state_->now;
}

MonoTime FakeClock::Mono() {
  std::lock_guard lock(state_->mu);
  return state_->mono;
}

void FakeClock::SetWall(Duration d) {
  std::lock_guard lock(state_->mu);
  state_->now += d;
}

std::unique_ptr<Timer> FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  std::lock_guard lock(state_->mu);
  const uint64_t id = state_->next_id++;
  // A negative delay counts as zero, yet the call still waits for an Advance. Timers with equal
  // due times keep the order they were armed in.
  state_->timers.emplace(state_->mono + std::max(d, Duration::zero()),
                         std::make_pair(id, std::move(fn)));
  state_->changed.notify_all();
  return std::make_unique<FakeTimer>(state_, id);
}

void FakeClock::Advance(Duration d) {
  std::unique_lock lock(state_->mu);
  // Fixed before callbacks run, so timers they arm up to this point fire in the same call: with
  // Advance(10s), a 3s timer that re-arms itself runs at 3, 6 and 9, and the clock ends at 10.
  const MonoTime target = state_->mono + d;
  // The wall clock moves with the monotonic one; a SetWall meanwhile keeps its offset.
  auto move_to = [&](MonoTime m) {
    state_->now += m - state_->mono;
    state_->mono = m;
  };
  for (;;) {
    auto it = state_->timers.begin();
    if (it == state_->timers.end() || it->first > target) break;
    // Another Advance may have moved the clock on while a callback ran unlocked; the maximum keeps
    // it from going back.
    move_to(std::max(state_->mono, it->first));
    std::function<void()> fn = std::move(it->second.second);
    state_->timers.erase(it);
    lock.unlock();
    fn();
    lock.lock();
  }
  move_to(std::max(state_->mono, target));
}

size_t FakeClock::Pending() {
  std::lock_guard lock(state_->mu);
  return state_->timers.size();
}

bool FakeClock::AwaitPending(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, limit, [&] { return state_->timers.size() >= n; });
}

// ---- Ticker

struct Ticker::State : std::enable_shared_from_this<Ticker::State> {
  explicit State(Clock& c) : clock(c) {}
  Clock& clock;
  std::mutex mu;
  std::condition_variable cv;
  Duration period{};
  uint64_t generation = 0;
  bool pending = false;
  bool stopped = false;
  std::unique_ptr<Timer> timer;

  // Called with mu held.
  void Arm() {
    // Weak, so that a pending call does not by itself keep the state alive.
    std::weak_ptr<State> self = shared_from_this();
    timer = clock.AfterFunc(period, [self, gen = generation] {
      if (auto s = self.lock()) s->Fire(gen);
    });
  }

  void Fire(uint64_t gen) {
    std::lock_guard lock(mu);
    // A call already taken when Reset or Stop ran can get here after them; the old generation
    // number or the stopped flag turns it away.
    if (stopped || gen != generation) return;
    // A flag, not a count: ticks nobody waited for merge into one.
    pending = true;
    cv.notify_all();
    // The next period counts from now, so a late tick shifts the ones after it.
    Arm();
  }
};

Ticker::Ticker(Clock& clock, Duration period) : state_(std::make_shared<State>(clock)) {
  std::lock_guard lock(state_->mu);
  state_->period = period;
  state_->Arm();
}

Ticker::~Ticker() { Stop(); }

Result<void> Ticker::Wait(const Context& ctx) {
  auto s = state_;
  std::unique_lock lock(s->mu);
  if (!WaitUntil(lock, s->cv, ctx, [&] { return s->pending; })) return Fail(*ctx.Err());
  s->pending = false;
  return {};
}

// Also restarts a stopped ticker. A tick already pending stays for the next Wait.
void Ticker::Reset(Duration period) {
  std::unique_ptr<Timer> old;
  {
    std::lock_guard lock(state_->mu);
    old = std::move(state_->timer);
    ++state_->generation;
    state_->period = period;
    state_->stopped = false;
    state_->Arm();
  }
  if (old) old->Stop();
}

void Ticker::Stop() {
  std::unique_ptr<Timer> old;
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
    old = std::move(state_->timer);
  }
  if (old) old->Stop();
}

// ---- Signal

void Signal::Notify() {
  std::lock_guard lock(mu_);
  // Notices do not add up: three before a Wait let one Wait through.
  pending_ = true;
  cv_.notify_all();
}

bool Signal::TryTake() {
  std::lock_guard lock(mu_);
  return std::exchange(pending_, false);
}

Result<void> Signal::Wait(const Context& ctx) {
  std::unique_lock lock(mu_);
  if (!WaitUntil(lock, cv_, ctx, [&] { return pending_; })) return Fail(*ctx.Err());
  pending_ = false;
  return {};
}

}  // namespace tarn::base
