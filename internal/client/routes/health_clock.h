// When via and the public server check their health besides after each sync: on a clock of
// their own, so that a failing control server does not stop the checks, and soon after every
// change of the PC's addresses, routes or links, so that routes that went are put back at
// once. A burst of changes (the system and the feature's own repairs make several) gives one
// check once it has been quiet for a moment.
//
// Thread-safety: the check runs in the clock's own task, one at a time; Stop (or the
// destructor) ends and joins it, from any thread but that task.
#pragma once

#include <functional>
#include <memory>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/time.h"

namespace tarn::client {

inline constexpr base::Duration kHealthPeriod = std::chrono::seconds(5);
// How long the system's changes must have been quiet before the check.
inline constexpr base::Duration kSettleTime = std::chrono::milliseconds(300);

class HealthClock {
 public:
  using CheckFn = std::function<void(const base::Context& ctx)>;

  // Runs `check` every kHealthPeriod within `ctx` until it ends or Stop; with
  // `watch_network`, also kSettleTime after the system's changes (a watch that cannot start is
  // logged after `area`, and the clock goes on alone).
  static std::unique_ptr<HealthClock> Start(const base::Context& ctx, base::Clock& clock,
                                            bool watch_network, const base::LogFn& log,
                                            std::string_view area, CheckFn check);
  ~HealthClock();
  HealthClock(const HealthClock&) = delete;
  HealthClock& operator=(const HealthClock&) = delete;

  void Stop();

  struct State;

 private:
  explicit HealthClock(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace tarn::client
