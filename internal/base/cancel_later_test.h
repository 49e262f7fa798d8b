// For tests of calls that block until their context ends: a context that a task of its own
// cancels after a short delay of real time. Use from one thread.
#pragma once

#include <thread>

#include "internal/base/context.h"
#include "internal/base/task.h"

namespace tarn::base {

struct CancelledLater {
  Context ctx;
  Task canceller;  // Wait() on it before the test ends
};

inline CancelledLater CancelLater(Duration delay) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Task canceller = StartTask("canceller", [cancel = cancel, delay] {
    std::this_thread::sleep_for(delay);
    cancel();
  });
  return {ctx, canceller};
}

}  // namespace tarn::base
