// A context for a blocking transfer that must keep a pace (time_limits.h): it ends once the
// time the transfer has taken passes what the pace allows for the bytes it has moved, or with
// its parent. The transfer tells it each time bytes have gone; the clock checks the pace only
// when the time allowed so far runs out, so that counting costs no timer.
//
// Thread-safety: Moved may be called from any thread; the context ends on the clock's thread.
#pragma once

#include <cstddef>
#include <memory>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/httpserve/time_limits.h"

namespace tarn::httpserve {

class PacedContext {
 public:
  PacedContext(const base::Context& parent, Pace pace, base::Clock& clock);
  ~PacedContext();  // the context ends, and the watch stops
  PacedContext(const PacedContext&) = delete;
  PacedContext& operator=(const PacedContext&) = delete;

  const base::Context& Context() const { return ctx_; }
  void Moved(size_t bytes);

  struct Watch;

 private:
  base::Context ctx_;
  std::shared_ptr<Watch> watch_;
};

}  // namespace tarn::httpserve
