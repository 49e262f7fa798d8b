/*
 * Turns packet and handshake events into deadlines, and expired deadlines into TimerActions calls.
 * PeerTimers decides which deadline an event sets, moves or cancels; LazyTimer keeps one deadline
 * over a clock timer. Clock callbacks hold the timer's State weakly, so one that comes after the
 * LazyTimer is gone does nothing. Handlers run without the State's lock and may therefore call
 * back into their own timer. The constructor leaves everything stopped, so events arm nothing
 * until Start.
 */
#include "internal/wireguard/timers.h"

#include <sodium.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/wireguard/constants.h"

namespace tarn::wireguard {

struct LazyTimer::State : std::enable_shared_from_this<LazyTimer::State> {
  base::Clock& clock;
  std::function<void()> expire;
  mutable std::mutex mu;
  base::MonoTime due{};          // zero: not pending
  base::MonoTime armed_for{};    // when the clock timer fires; zero: none armed
  std::unique_ptr<base::Timer> timer;
  std::unique_ptr<base::Timer> retired;  // a fired timer is not destroyed inside its own call
  uint64_t generation = 0;
  bool stopped = false;
  // The thread running `expire`, so Stop can wait for it.
  std::thread::id running{};
  std::condition_variable idle;

  State(base::Clock& c, std::function<void()> e) : clock(c), expire(std::move(e)) {}

  // Call with mu held. Stopping the old timer can come too late for a callback already waiting on
  // mu, so the raised generation makes that one return without effect.
  void ArmLocked(base::MonoTime now, base::MonoTime at) {
    if (timer) timer->Stop();
    retired = std::move(timer);
    const uint64_t gen = ++generation;
    armed_for = at;
    std::weak_ptr<State> weak = weak_from_this();
    timer = clock.AfterFunc(at - now, [weak, gen] {
      if (auto self = weak.lock()) self->Fire(gen);
    });
  }

  void Fire(uint64_t gen) {
    {
      std::lock_guard lock(mu);
      if (gen != generation || stopped) return;
      armed_for = base::MonoTime{};
      if (base::IsZero(due)) return;
      const base::MonoTime now = clock.Mono();
      // The deadline may have moved since arming. Set for 10 s at time 0 and again at 4 s, it is
      // 14 s; the wake-up at 10 s arms another 4 s.
      if (due > now) {
        ArmLocked(now, due);
        return;
      }
      // Cleared before expire runs, so Pending is false inside the handler and a Mod made there is
      // kept.
      due = base::MonoTime{};
      running = std::this_thread::get_id();
    }
    expire();
    std::lock_guard lock(mu);
    running = std::thread::id{};
    idle.notify_all();
  }
};

LazyTimer::LazyTimer(base::Clock& clock, std::function<void()> expire)
    : state_(std::make_shared<State>(clock, std::move(expire))) {}

LazyTimer::~LazyTimer() { Stop(); }

void LazyTimer::Mod(base::Duration d) {
  std::lock_guard lock(state_->mu);
  if (state_->stopped) return;
  const base::MonoTime now = state_->clock.Mono();
  state_->due = now + d;
  // A clock timer that wakes before the new deadline is left alone, as Fire re-arms it; only an
  // earlier deadline, or none armed, needs a new one.
  if (base::IsZero(state_->armed_for) || state_->armed_for > state_->due) {
    state_->ArmLocked(now, state_->due);
  }
}

void LazyTimer::Del() {
  std::lock_guard lock(state_->mu);
  state_->due = base::MonoTime{};
}

bool LazyTimer::Pending() const {
  std::lock_guard lock(state_->mu);
  return !base::IsZero(state_->due);
}

void LazyTimer::Stop() {
  std::unique_lock lock(state_->mu);
  state_->stopped = true;
  state_->due = base::MonoTime{};
  state_->armed_for = base::MonoTime{};
  ++state_->generation;
  if (state_->timer) state_->timer->Stop();
  const auto self = std::this_thread::get_id();
  state_->idle.wait(lock, [&] {
    return state_->running == std::thread::id{} || state_->running == self;
  });
}

void LazyTimer::Start() {
  std::lock_guard lock(state_->mu);
  state_->stopped = false;
}

PeerTimers::PeerTimers(base::Clock& clock, TimerActions& actions)
    : actions_(actions),
      retransmit_handshake_(clock, [this] { ExpiredRetransmitHandshake(); }),
      send_keepalive_(clock, [this] { ExpiredSendKeepalive(); }),
      new_handshake_(clock, [this] { ExpiredNewHandshake(); }),
      zero_key_material_(clock, [this] { ExpiredZeroKeyMaterial(); }),
      persistent_keepalive_timer_(clock, [this] { ExpiredPersistentKeepalive(); }) {
  Stop();
}

void PeerTimers::Start() {
  for (LazyTimer* t : {&retransmit_handshake_, &send_keepalive_, &new_handshake_,
                       &zero_key_material_, &persistent_keepalive_timer_}) {
    t->Start();
  }
}

void PeerTimers::Stop() {
  for (LazyTimer* t : {&retransmit_handshake_, &send_keepalive_, &new_handshake_,
                       &zero_key_material_, &persistent_keepalive_timer_}) {
    t->Stop();
  }
  // Reset after the timers have stopped, so a retransmit handler still running on another thread
  // cannot raise the count afterwards.
  handshake_attempts_ = 0;
  need_another_keepalive_ = false;
}

base::Duration PeerTimers::Jitter() {
  return std::chrono::milliseconds(randombytes_uniform(uint32_t(kRekeyTimeoutJitterMax.count())));
}

void PeerTimers::DataSent() {
  // The wait counts from the first unanswered packet; moving it at each send would let steady
  // one-way traffic postpone the handshake forever.
  if (!new_handshake_.Pending()) new_handshake_.Mod(kKeepaliveTimeout + kRekeyTimeout + Jitter());
}

void PeerTimers::DataReceived() {
  if (!send_keepalive_.Pending()) {
    send_keepalive_.Mod(kKeepaliveTimeout);
  } else {
    // A keepalive is already due, so its deadline stays; the flag makes ExpiredSendKeepalive arm
    // one more round for this later data.
    need_another_keepalive_ = true;
  }
}

void PeerTimers::AnyAuthenticatedPacketSent() { send_keepalive_.Del(); }

void PeerTimers::AnyAuthenticatedPacketReceived() { new_handshake_.Del(); }

void PeerTimers::AnyAuthenticatedPacketTraversal() {
  if (uint16_t pk = persistent_keepalive_; pk > 0) {
    persistent_keepalive_timer_.Mod(std::chrono::seconds(pk));
  }
}

void PeerTimers::HandshakeInitiated() { retransmit_handshake_.Mod(kRekeyTimeout + Jitter()); }

void PeerTimers::HandshakeComplete() {
  retransmit_handshake_.Del();
  handshake_attempts_ = 0;
}

// Each new session restarts the wait, whereas giving up on a handshake starts it only when none is
// pending, so failed attempts do not prolong the life of old keys.
void PeerTimers::SessionDerived() { zero_key_material_.Mod(kRejectAfterTime * 3); }

void PeerTimers::ExpiredRetransmitHandshake() {
  // From a count of 0, retries go out at counts 0 to kMaxTimerHandshakes; with the first
  // initiation that makes kMaxTimerHandshakes + 2 attempts.
  if (handshake_attempts_ > kMaxTimerHandshakes) {
    actions_.LogVerbose(fmt::format("handshake did not complete after {} attempts, giving up",
                                    kMaxTimerHandshakes + 2));
    send_keepalive_.Del();
    actions_.DropStagedPackets();
    // Keys that cannot be renewed are erased after a while.
    if (!zero_key_material_.Pending()) zero_key_material_.Mod(kRejectAfterTime * 3);
    return;
  }
  ++handshake_attempts_;
  actions_.LogVerbose(fmt::format("handshake did not complete after {} seconds, retrying (try {})",
                                  kRekeyTimeout.count(), handshake_attempts_.load() + 1));
  actions_.ClearEndpointSource();
  actions_.SendHandshakeInitiation(true);
}

void PeerTimers::ExpiredSendKeepalive() {
  actions_.SendKeepalive();
  // Armed after the send, because a sent keepalive reported through AnyAuthenticatedPacketSent
  // would cancel a deadline set before it.
  if (need_another_keepalive_.exchange(false)) send_keepalive_.Mod(kKeepaliveTimeout);
}

void PeerTimers::ExpiredNewHandshake() {
  actions_.LogVerbose(fmt::format(
      "no reply for {} seconds after sending data, starting a new handshake",
      (kKeepaliveTimeout + kRekeyTimeout).count()));
  actions_.ClearEndpointSource();
  actions_.SendHandshakeInitiation(false);
}

void PeerTimers::ExpiredZeroKeyMaterial() {
  actions_.LogVerbose(fmt::format("no new handshake for {} seconds, erasing the session keys",
                                  (kRejectAfterTime * 3).count()));
  actions_.ZeroKeyMaterial();
}

void PeerTimers::ExpiredPersistentKeepalive() {
  // The interval may have become 0 after the timer was armed, since SetPersistentKeepalive does
  // not touch the timer.
  if (persistent_keepalive_ > 0) actions_.SendKeepalive();
}

}  // namespace tarn::wireguard
