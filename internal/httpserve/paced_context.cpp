#include "internal/httpserve/paced_context.h"

#include <atomic>
#include <mutex>

namespace tarn::httpserve {

struct PacedContext::Watch : std::enable_shared_from_this<Watch> {
  Watch(Pace p, base::Clock& c, base::CancelFn e)
      : pace(p), clock(c), end(std::move(e)), start(c.Mono()) {}

  // Ends the context when the pace is not kept, else looks again when the time allowed for
  // what has moved by now runs out.
  void Check() {
    {
      std::lock_guard lock(mu);
      if (stopped) return;
      const base::MonoTime due = start + pace.Allowed(moved.load());
      const base::MonoTime now = clock.Mono();
      if (now < due) {
        timer = clock.AfterFunc(due - now, [weak = weak_from_this()] {
          if (auto self = weak.lock()) self->Check();
        });
        return;
      }
      stopped = true;
    }
    end();  // outside the lock: what the context's end closes may take its time
  }

  void Stop() {
    std::lock_guard lock(mu);
    stopped = true;
    if (timer) timer->Stop();
  }

  const Pace pace;
  base::Clock& clock;
  const base::CancelFn end;
  const base::MonoTime start;
  std::atomic<uint64_t> moved{0};
  std::mutex mu;
  bool stopped = false;  // guarded by mu, as is timer
  std::unique_ptr<base::Timer> timer;
};

PacedContext::PacedContext(const base::Context& parent, Pace pace, base::Clock& clock)
    : ctx_(base::Context::Background()) {
  auto [ctx, end] = base::WithCancel(parent);
  ctx_ = std::move(ctx);
  watch_ = std::make_shared<Watch>(pace, clock, std::move(end));
  watch_->Check();
}

PacedContext::~PacedContext() {
  watch_->Stop();
  watch_->end();
}

void PacedContext::Moved(size_t bytes) { watch_->moved += bytes; }

}  // namespace tarn::httpserve
