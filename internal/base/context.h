// Cancellation and deadlines, passed to every blocking operation. A Context is a cheap handle
// to shared state; copies observe the same cancellation. Safe to use from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace tarn::base {

inline constexpr ErrorKind ErrCanceled{"context canceled"};
inline constexpr ErrorKind ErrDeadlineExceeded{"context deadline exceeded"};

class Context {
 public:
  // The context that never ends.
  static Context Background();

  bool Done() const;
  // The reason the context ended (ErrCanceled or ErrDeadlineExceeded), or nothing yet.
  std::optional<Error> Err() const;
  // The wall time the context ends at, for showing; its end is timed on the monotonic clock.
  std::optional<Time> Deadline() const;

  // Calls fn once when the context ends: at once, in this thread, when it has ended already;
  // otherwise in the thread that ends it. Returns an id for RemoveOnDone.
  uint64_t OnDone(std::function<void()> fn) const;
  // Forgets a callback that has not run yet.
  void RemoveOnDone(uint64_t id) const;

  // A descriptor that becomes readable when the context ends, for poll(). Owned by the
  // context; valid while any copy of it lives.
  int DoneFd() const;

  // Blocks until the context ends or `limit` passes (real time); true when it ended.
  bool WaitFor(Duration limit) const;
  // Blocks until the context ends.
  void Wait() const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  friend struct ContextFactory;
  std::shared_ptr<State> state_;
};

using CancelFn = std::function<void()>;

// A child that ends when its parent ends or when the returned function is called. Call the
// function once the work is done, so the parent forgets the child.
std::pair<Context, CancelFn> WithCancel(const Context& parent);
// A child that also ends with ErrDeadlineExceeded at `deadline` of the clock.
std::pair<Context, CancelFn> WithDeadline(const Context& parent, Time deadline,
                                          Clock& clock = RealClock());
std::pair<Context, CancelFn> WithTimeout(const Context& parent, Duration timeout,
                                         Clock& clock = RealClock());

// Ends the context when the returned object is destroyed: cancel on scope exit.
class CancelOnExit {
 public:
  explicit CancelOnExit(CancelFn fn) : fn_(std::move(fn)) {}
  ~CancelOnExit() {
    if (fn_) fn_();
  }
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;

 private:
  CancelFn fn_;
};

}  // namespace tarn::base
