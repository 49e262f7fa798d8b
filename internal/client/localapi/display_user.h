// The account of the user signed in at this PC's screen, as the local API tells callers
// apart: asked of the display sessions (which can take seconds: the session manager's tool
// runs for each session) at most every 2 s, on a task of its own, never on the caller's.
// A caller that must not wait (the server's one I/O thread) gets the last answer, or none
// before the first; one that may wait (a request's own task) gets an answer no older than
// 2 s. One lookup runs at a time, however many callers ask.
//
// Thread-safety: safe from any task; lookups run on a task that holds the cache alive.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/base/clock.h"
#include "internal/platform/account.h"

namespace tarn::client {

class DisplayUser : public std::enable_shared_from_this<DisplayUser> {
 public:
  // Who is at the screen changes rarely, while a page or a tray asks every few seconds.
  static constexpr base::Duration kFresh = std::chrono::seconds(2);

  using LookupFn = std::function<std::optional<platform::AccountID>()>;
  // `lookup` asks the system; it may block.
  static std::shared_ptr<DisplayUser> Make(base::Clock& clock, LookupFn lookup);

  // What is known now, without waiting: a lookup starts when the answer is older than kFresh.
  std::optional<platform::AccountID> Known();
  // An answer no older than kFresh, waiting for a lookup when need be.
  std::optional<platform::AccountID> Fresh();

 private:
  DisplayUser(base::Clock& clock, LookupFn lookup) : clock_(clock), lookup_(std::move(lookup)) {}

  bool Stale(std::unique_lock<std::mutex>& lock) const;
  // Starts a lookup when none runs; false when no task could be started.
  bool Refresh(std::unique_lock<std::mutex>& lock);
  void LookUp(base::MonoTime asked, uint64_t number);

  base::Clock& clock_;
  const LookupFn lookup_;
  std::mutex mu_;
  std::condition_variable looked_up_;
  std::optional<base::MonoTime> asked_;      // when the last answer's lookup began; guarded by mu_
  std::optional<platform::AccountID> user_;  // guarded by mu_
  bool looking_ = false;                     // guarded by mu_
  // Lookups are numbered as they begin; guarded by mu_, as is when the running one began.
  uint64_t begun_ = 0, answered_ = 0;
  base::MonoTime looking_since_{};
};

}  // namespace tarn::client
