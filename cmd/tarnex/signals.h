// The signals a program running in the foreground answers: Ctrl+C (SIGINT) and the
// termination signal (SIGTERM) ask it to stop; SIGUSR1 asks it to write its status record to
// its log. Making a ForegroundSignals blocks the three in the calling thread, and so in every
// task started after it, and a task of its own takes them. Make it before starting any task;
// one per process. Thread-safe.
#pragma once

#include <functional>
#include <mutex>

#include "internal/base/context.h"
#include "internal/base/task.h"

namespace tarn::cli {

class ForegroundSignals {
 public:
  ForegroundSignals();
  // Ends the signal task.
  ~ForegroundSignals();
  ForegroundSignals(const ForegroundSignals&) = delete;
  ForegroundSignals& operator=(const ForegroundSignals&) = delete;

  // Ends when a stop signal arrives.
  const base::Context& Stopped() const { return stopped_.first; }
  // What a status request runs, on the signal task; none: nothing.
  void OnStatusRequest(std::function<void()> fn);

 private:
  void StatusRequested();

  std::pair<base::Context, base::CancelFn> stopped_;
  std::pair<base::Context, base::CancelFn> released_;
  std::mutex mu_;  // guards on_status_
  std::function<void()> on_status_;
  base::Task task_;
};

}  // namespace tarn::cli
