// The signals a program running in the foreground answers: Ctrl+C (SIGINT) and the
// termination signal (SIGTERM) ask it to stop; SIGUSR1 asks it to write its status record to
// its log. The hangup (SIGHUP: the terminal went away) stops it too, unless it runs as a
// service, which has no terminal to lose and must not end on it: then the hangup only runs
// what the service chose. Making a ForegroundSignals blocks the four in the calling thread,
// and so in every task started after it, and a task of its own takes them; its end unblocks
// them again in that thread. Make it before starting any task, and end it in the thread that
// made it; one at a time per process. Thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include <csignal>

#include "internal/base/context.h"
#include "internal/base/task.h"

namespace tarn::cli {

class ForegroundSignals {
 public:
  // `on_hangup`: what SIGHUP runs, on the signal task, instead of stopping; none: it stops.
  explicit ForegroundSignals(std::function<void()> on_hangup = nullptr);
  // Ends the signal task.
  ~ForegroundSignals();
  ForegroundSignals(const ForegroundSignals&) = delete;
  ForegroundSignals& operator=(const ForegroundSignals&) = delete;

  // Ends when a stop signal arrives.
  const base::Context& Stopped() const { return stopped_.first; }
  // What a status request runs, on the signal task; none: nothing.
  void OnStatusRequest(std::function<void()> fn);

  // Ends the process the way the stop signal that arrived would have ended it without this
  // handling, so that the caller sees the usual status (130 after Ctrl+C). For a stop before
  // the program has anything of its own to put away, such as at a prompt.
  [[noreturn]] void EndByStopSignal() const;

 private:
  void StatusRequested();

  std::pair<base::Context, base::CancelFn> stopped_;
  std::pair<base::Context, base::CancelFn> released_;
  std::atomic<int> stop_signal_{SIGINT};
  sigset_t old_mask_{};
  std::mutex mu_;  // guards on_status_
  std::function<void()> on_status_;
  const std::function<void()> on_hangup_;
  base::Task task_;
};

}  // namespace tarn::cli
