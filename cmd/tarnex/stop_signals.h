// The request to stop a program that runs in the foreground: Ctrl+C (SIGINT) or the
// termination signal (SIGTERM). Making a StopSignals blocks both in the calling thread, and so
// in every task started after it, and a task of its own takes them and ends the context.
// Make it before starting any task; one per process.
#pragma once

#include "internal/base/context.h"
#include "internal/base/task.h"

namespace tarn::cli {

class StopSignals {
 public:
  StopSignals();
  // Ends the signal task.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Ends when a stop signal arrives.
  const base::Context& Context() const { return stopped_.first; }

 private:
  std::pair<base::Context, base::CancelFn> stopped_;
  std::pair<base::Context, base::CancelFn> released_;
  base::Task task_;
};

}  // namespace tarn::cli
