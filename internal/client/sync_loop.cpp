#include "internal/client/sync_loop.h"

#include <mutex>

namespace tarn::client {

// The poll interval's ticks, each turned into a wake of the loop: the wake signal holds at
// most one, so ticks that fall due during a sync collapse into one.
struct SyncLoop::Ticks : std::enable_shared_from_this<Ticks> {
  Ticks(base::Clock& c, base::Duration p, std::shared_ptr<base::Signal> w)
      : clock(c), period(p), wake(std::move(w)) {}

  void Arm() {
    std::lock_guard lock(mu);
    if (stopped) return;
    ArmLocked();
  }

  void Stop() {
    std::unique_ptr<base::Timer> last;
    {
      std::lock_guard lock(mu);
      stopped = true;
      last = std::move(timer);
    }
    if (last) last->Stop();
  }

  base::Clock& clock;
  const base::Duration period;
  const std::shared_ptr<base::Signal> wake;
  std::mutex mu;  // guards stopped and timer
  bool stopped = false;
  std::unique_ptr<base::Timer> timer;

 private:
  // Called with mu held.
  void ArmLocked() {
    timer = clock.AfterFunc(period, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->Fire();
    });
  }

  void Fire() {
    std::lock_guard lock(mu);
    if (stopped) return;
    wake->Notify();
    ArmLocked();
  }
};

// The sync in progress: each runs in a context of its own under the loop's, so that it can be
// cut short alone.
struct SyncLoop::Current {
  // One sync within its own context, derived from the loop's.
  bool Run(const base::Context& loop_ctx, const SyncFn& sync) {
    auto [ctx, cancel] = base::WithCancel(loop_ctx);
    {
      std::lock_guard lock(mu);
      cut = cancel;
    }
    const bool go_on = sync(ctx);
    {
      std::lock_guard lock(mu);
      cut = nullptr;
    }
    cancel();
    return go_on;
  }

  void CutShort() {
    base::CancelFn running;
    {
      std::lock_guard lock(mu);
      running = cut;
    }
    if (running) running();
  }

  std::mutex mu;  // guards cut
  base::CancelFn cut;
};

std::unique_ptr<SyncLoop> SyncLoop::Start(const base::Context& parent, base::Clock& clock,
                                          base::Duration period,
                                          std::shared_ptr<base::Signal> wake, SyncFn sync) {
  auto [ctx, cancel] = base::WithCancel(parent);
  auto ticks = std::make_shared<Ticks>(clock, period, wake);
  auto current = std::make_shared<Current>();
  base::Task task = base::StartTask("sync", [ctx, ticks, wake, current, sync = std::move(sync)] {
    if (!current->Run(ctx, sync)) return;
    ticks->Arm();
    while (wake->Wait(ctx)) {
      if (!current->Run(ctx, sync)) break;
    }
    ticks->Stop();
  });
  return std::unique_ptr<SyncLoop>(
      new SyncLoop(std::move(cancel), std::move(ticks), std::move(current), task));
}

SyncLoop::~SyncLoop() { Stop(); }

void SyncLoop::CutShort() { current_->CutShort(); }

void SyncLoop::Stop() {
  ticks_->Stop();
  cancel_();
  task_.Wait();  // returns at once inside the loop's own task
}

}  // namespace tarn::client
