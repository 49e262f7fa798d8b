// The sync loop's task: one sync at once, then one after each tick of the poll interval and
// after each wake, one after another, until the loop is stopped or a sync asks it to end.
// Ticks that fall due during a long sync do not pile up, and any number of wakes given
// meanwhile yield one further sync; a wake given while no loop runs stays pending for the next
// loop. The syncs themselves are the daemon's (daemon_sync.cpp).
//
// Thread-safety: Stop may be called from any task, also from the loop's own (it then does not
// wait for itself); the wake signal may be notified from any task.
#pragma once

#include <functional>
#include <memory>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/task.h"
#include "internal/base/time.h"

namespace tarn::client {

class SyncLoop {
 public:
  // One sync within the loop's context; false ends the loop.
  using SyncFn = std::function<bool(const base::Context& ctx)>;

  // Starts the task with a context derived from `parent`; the ticks come from `clock`.
  static std::unique_ptr<SyncLoop> Start(const base::Context& parent, base::Clock& clock,
                                         base::Duration period,
                                         std::shared_ptr<base::Signal> wake, SyncFn sync);
  ~SyncLoop();
  SyncLoop(const SyncLoop&) = delete;
  SyncLoop& operator=(const SyncLoop&) = delete;

  // Ends the loop (a sync in progress sees its context end) and waits for its task.
  void Stop();
  // Ends the sync in progress, if any (it sees its context end), and not the loop: one that
  // waits on a connection the PC's network no longer has gives way to the next.
  void CutShort();

 private:
  struct Ticks;
  struct Current;
  SyncLoop(base::CancelFn cancel, std::shared_ptr<Ticks> ticks, std::shared_ptr<Current> current,
           base::Task task)
      : cancel_(std::move(cancel)),
        ticks_(std::move(ticks)),
        current_(std::move(current)),
        task_(std::move(task)) {}

  base::CancelFn cancel_;
  std::shared_ptr<Ticks> ticks_;
  std::shared_ptr<Current> current_;
  base::Task task_;
};

}  // namespace tarn::client
