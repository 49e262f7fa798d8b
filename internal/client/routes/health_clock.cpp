/*
 * Runs a check callback in one task that sleeps on a single signal, raised both by a periodic
 * timer and by a timer set at network changes. Timer and watch callbacks hold the state weakly,
 * while the task holds it strongly, so the state lives at least until the task has ended. Stopping
 * silences the wake-up sources first, then cancels the context and joins the task.
 */
#include "internal/client/routes/health_clock.h"

#include <mutex>

#include "internal/base/task.h"
#include "internal/netcfg/network_watch.h"

namespace tarn::client {

struct HealthClock::State : std::enable_shared_from_this<HealthClock::State> {
  State(base::Clock& c, std::pair<base::Context, base::CancelFn> life)
      : clock(c), ctx(std::move(life.first)), cancel(std::move(life.second)) {}

  // The slot's wake-up comes after `d`; one it held is dropped.
  void WakeAfter(std::unique_ptr<base::Timer>& slot, base::Duration d) {
    std::lock_guard lock(mu);
    // A network change or the loop's own re-arming may still come after Halt; arming then would
    // leave a timer that Halt has missed.
    if (stopped) return;
    // Replacing the timer merges a burst: changes at 0, 100 and 200 ms give one wake-up at 500 ms.
    if (slot) slot->Stop();
    slot = clock.AfterFunc(d, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->wake.Notify();
    });
  }

  void Halt() {
    std::lock_guard lock(mu);
    stopped = true;
    for (auto* timer : {&tick, &settle}) {
      if (*timer) (*timer)->Stop();
    }
  }

  base::Clock& clock;
  const base::Context ctx;
  const base::CancelFn cancel;
  base::Signal wake;
  std::mutex mu;  // guards stopped and the timers
  bool stopped = false;
  std::unique_ptr<base::Timer> tick, settle;
  std::unique_ptr<netcfg::NetworkWatch> watch;
  base::Task task;
};

std::unique_ptr<HealthClock> HealthClock::Start(const base::Context& ctx, base::Clock& clock,
                                                bool watch_network, const base::LogFn& log,
                                                std::string_view area, CheckFn check) {
  auto state = std::make_shared<State>(clock, base::WithCancel(ctx));
  if (watch_network) {
    auto watch = netcfg::NetworkWatch::Start([weak = std::weak_ptr<State>(state)] {
      if (auto s = weak.lock()) s->WakeAfter(s->settle, kSettleTime);
    });
    if (watch) {
      state->watch = std::move(*watch);
    } else {
      base::LogWarningf(log, "{}: {}; checking every {} only", area, watch.error(),
                 base::FormatDuration(kHealthPeriod));
    }
  }
  state->task = base::StartTask("health clock", [state, check = std::move(check)] {
    state->WakeAfter(state->tick, kHealthPeriod);
    while (state->wake.Wait(state->ctx)) {
      check(state->ctx);
      // Re-armed after the check returns, so the period counts from its end, and a check after a
      // network change pushes the next periodic one back too.
      state->WakeAfter(state->tick, kHealthPeriod);
    }
  });
  return std::unique_ptr<HealthClock>(new HealthClock(std::move(state)));
}

HealthClock::~HealthClock() { Stop(); }

void HealthClock::Stop() {
  if (state_->watch) state_->watch->Stop();
  state_->Halt();
  state_->cancel();
  state_->task.Wait();
}

}  // namespace tarn::client
