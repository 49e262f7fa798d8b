// The maintenance task of one open mesh socket: a STUN round and a punch round at once, then
// punch rounds every 3 s, STUN rounds every 30 s (and every 12 s while no public endpoint is
// known), relay hellos every hello interval (and every 3 s while the relay has not
// acknowledged), until the socket closes.
#include "internal/magic/core.h"

namespace tarn::magic {
namespace {

// One periodic wake-up on the clock. The next one is armed only after the previous one was
// handled, so a slow round never makes ticks pile up.
class Period {
 public:
  Period(base::Clock& clock, base::Duration period, std::shared_ptr<OpenSignal> signal,
         unsigned bit)
      : clock_(clock), period_(period), signal_(std::move(signal)), bit_(bit),
        due_(clock.Mono()) {}
  ~Period() { Stop(); }

  void Arm() {
    const base::MonoTime now = clock_.Mono();
    due_ += period_;
    if (due_ <= now) due_ = now + period_;
    timer_ = clock_.AfterFunc(due_ - now, [s = signal_, bit = bit_] { s->Mark(bit); });
  }
  void Stop() {
    if (timer_) timer_->Stop();
    timer_.reset();
  }

 private:
  base::Clock& clock_;
  base::Duration period_;
  std::shared_ptr<OpenSignal> signal_;
  unsigned bit_;
  base::MonoTime due_;
  std::unique_ptr<base::Timer> timer_;
};

}  // namespace

void Core::Maintain(std::shared_ptr<MeshSocket> sock, std::shared_ptr<OpenSignal> signal) {
  STUNRound(*sock, signal->life.first);
  PunchRound(*sock);
  Period punch(clock, kPunchPeriod, signal, OpenSignal::kPunch);
  Period stun(clock, kSTUNPeriod, signal, OpenSignal::kSTUN);
  Period hello(clock, cfg.hello_interval, signal, OpenSignal::kHello);
  punch.Arm();
  stun.Arm();
  hello.Arm();
  int punch_ticks = 0;
  for (;;) {
    unsigned due = 0;
    {
      std::unique_lock lock(signal->mu);
      signal->cv.wait(lock, [&] { return signal->closed || signal->due != 0; });
      if (signal->closed) return;
      due = std::exchange(signal->due, 0);
    }
    if (due & OpenSignal::kHello) {
      SendHello(*sock);
      hello.Arm();
    }
    if (due & OpenSignal::kSTUN) {
      STUNRound(*sock, signal->life.first);
      stun.Arm();
    }
    if (due & OpenSignal::kPunch) {
      PunchRound(*sock);
      if (RelayEnabled() && !RelayConnected()) SendHello(*sock);
      ++punch_ticks;
      if (punch_ticks % kExtraSTUNEveryPunchTicks == 0 && !PublicAddr() && STUNEnabled()) {
        STUNRound(*sock, signal->life.first);
      }
      punch.Arm();
    }
  }
}

}  // namespace tarn::magic
