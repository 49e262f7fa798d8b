#include "internal/remote/silence_watch.h"

#include <atomic>
#include <mutex>

namespace tarn::remote {
namespace {

// The watch looks every quarter of the limit whether anything came since its last look, and
// counts only the looks that found nothing: no age is read off the clock, so a wall-clock
// step never ends a session, and Heard costs no more than a flag.
constexpr int kLooksPerLimit = 4;

}  // namespace

struct SilenceWatch::State : std::enable_shared_from_this<SilenceWatch::State> {
  State(base::Clock& c, base::Duration l, std::function<void()> fn)
      : clock(c), look_every(l / kLooksPerLimit), on_silence(std::move(fn)) {}

  void Arm() {
    timer = clock.AfterFunc(look_every, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->Look();
    });
  }

  void Look() {
    std::lock_guard lock(mu);
    if (stopped) return;
    quiet_looks = heard.exchange(false) ? 0 : quiet_looks + 1;
    if (quiet_looks < kLooksPerLimit) return Arm();
    stopped = true;
    on_silence();
  }

  base::Clock& clock;
  const base::Duration look_every;
  const std::function<void()> on_silence;
  std::atomic<bool> heard{false};
  std::mutex mu;
  int quiet_looks = 0;                 // guarded by mu
  bool stopped = false;                // guarded by mu
  std::unique_ptr<base::Timer> timer;  // guarded by mu
};

SilenceWatch::SilenceWatch(base::Clock& clock, base::Duration limit,
                           std::function<void()> on_silence)
    : state_(std::make_shared<State>(clock, limit, std::move(on_silence))) {
  std::lock_guard lock(state_->mu);
  state_->Arm();
}

SilenceWatch::~SilenceWatch() {
  std::lock_guard lock(state_->mu);
  state_->stopped = true;
  if (state_->timer) state_->timer->Stop();
}

void SilenceWatch::Heard() { state_->heard.store(true, std::memory_order_relaxed); }

}  // namespace tarn::remote
