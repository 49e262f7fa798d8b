// Remote control's switch, the PIN with its salt and proof, unattended grants, the tray
// agent's registration, and the status record; also the feature's life and its tasks.
#include <locale.h>
#include <wctype.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "internal/base/encoding.h"
#include "internal/base/random.h"
#include "internal/base/task.h"
#include "internal/base/utf8.h"
#include "internal/client/errors.h"
#include "internal/client/remote/control.h"
#include "internal/client/remote/parts.h"

namespace tarn::client {

using namespace std::chrono_literals;

namespace {

// Three missed registrations of the tray's 30-s cycle make it stale.
constexpr base::Duration kTrayFresh = 90s;
constexpr int kWrongPINLimit = 5;

// The cryptographic source failing leaves no safe way to make a PIN: the process ends.
void RandomOrDie(std::span<uint8_t> out) {
  if (auto r = base::RandomBytes(out); !r) {
    std::fprintf(stderr, "remote desktop: random source failed: %s\n", r.error().Text().c_str());
    std::abort();
  }
}

std::string MakePIN() {
  // Rejection keeps every PIN equally likely.
  constexpr uint32_t kRange = 1000000;
  // UINT32_MAX % 1000000 is 967295, so the limit is 4294000000, a whole number of millions. A draw
  // of 4294000007 is thrown away, since keeping it would give 000007 one more chance than 999999
  // has.
  constexpr uint32_t kLimit = UINT32_MAX - UINT32_MAX % kRange;
  for (;;) {
    uint32_t v = 0;
    RandomOrDie({reinterpret_cast<uint8_t*>(&v), sizeof v});
    // The zero padding keeps six digits: a draw of 5000042 gives "000042".
    if (v < kLimit) return fmt::format("{:06d}", v % kRange);
  }
}

std::string RandomSalt() {
  std::array<uint8_t, 16> b{};
  RandomOrDie(b);
  return base::HexEncode(b);
}

// Looks at every byte even after a difference, so the time taken does not tell how many leading
// characters of a guess were right. Only a different length returns early.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff = diff | (a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

std::string RemoveSpace(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') out += c;
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Made once and kept for the life of the process. If the system lacks this locale the value is
  // 0, and characters then match only when they are identical.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    base::Rune ra = base::DecodeRune(a, i), rb = base::DecodeRune(b, j);
    // Bytes that do not decode have no length to step by, so they are compared raw, one at a time.
    if (ra.length == 0 || rb.length == 0) {
      if (a[i] != b[j]) return false;
      ++i, ++j;
      continue;
    }
    if (ra.value != rb.value) {
      wint_t la = ra.value, lb = rb.value;
      if (utf8 != static_cast<locale_t>(0)) {
        // Going up and then down joins letters that share a capital: final sigma and plain sigma
        // both become capital sigma, then plain sigma. Lowering alone would keep them apart.
        la = towlower_l(towupper_l(la, utf8), utf8);
        lb = towlower_l(towupper_l(lb, utf8), utf8);
      }
      if (la != lb) return false;
    }
    i += ra.length, j += rb.length;
  }
  return i == a.size() && j == b.size();
}

// Returns the first peer in list order that matches by id, name or address, or null. The pointer
// is into `peers`, so it lasts only as long as that vector stays unchanged. Ten digits at most
// cannot overflow the 64-bit sum; "4294967296" is over the id range and can then match only as a
// name or address.
const control::Node* FindPeer(const std::vector<control::Node>& peers, std::string_view device) {
  uint32_t id = 0;
  bool numeric = !device.empty() && device.size() <= 10;
  uint64_t v = 0;
  for (char c : device) {
    if (c < '0' || c > '9') {
      numeric = false;
      break;
    }
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (numeric && v <= UINT32_MAX) id = static_cast<uint32_t>(v);
  for (const control::Node& p : peers) {
    if ((numeric && id == p.id && v <= UINT32_MAX) || EqualFold(device, p.name) || device == p.ip) {
      return &p;
    }
  }
  return nullptr;
}

RemoteControl::RemoteControl(const FeatureEnv& env) : host_(env.host), cfg_(env.config) {}

RemoteControl::~RemoteControl() = default;

std::shared_ptr<RemoteDesktop> NewRemoteControl(const FeatureEnv& env) {
  return std::make_shared<RemoteControl>(env);
}

void RemoteControl::Start(const base::Context& ctx) {
  std::lock_guard lock(tasks_mu_);
  auto [c, cancel] = base::WithCancel(ctx);
  ctx_ = c;
  cancel_ = cancel;
}

// Ends the feature and returns only when no task from Go is left. It must not be called from such
// a task, which would wait for itself.
void RemoteControl::Stop() {
  StopServing();
  EndAllOut();
  std::map<uint64_t, std::shared_ptr<base::Stream>> live;
  {
    std::lock_guard lock(tasks_mu_);
    stopping_ = true;
    if (cancel_) cancel_();
    live = live_;
  }
  // Closed outside the lock, because a task woken by the close may call Untrack, which takes
  // tasks_mu_. The copied pointers keep the streams alive meanwhile.
  for (const auto& [id, stream] : live) stream->Close();
  std::unique_lock lock(tasks_mu_);
  tasks_done_.wait(lock, [&] { return running_ == 0; });
}

// Registers a stream for Stop to close. The check and the insertion share one lock with Stop's
// copy, so a stream is either in that copy or closed here, with 0 returned.
uint64_t RemoteControl::Track(std::shared_ptr<base::Stream> stream) {
  std::unique_lock lock(tasks_mu_);
  if (stopping_) {
    lock.unlock();
    stream->Close();
    return 0;
  }
  live_[++next_live_] = std::move(stream);
  return next_live_;
}

void RemoteControl::Untrack(uint64_t id) {
  std::lock_guard lock(tasks_mu_);
  live_.erase(id);
}

base::Context RemoteControl::FeatureContext() {
  std::lock_guard lock(tasks_mu_);
  return ctx_ ? *ctx_ : base::Context::Background();
}

bool RemoteControl::Go(std::string name, std::function<void()> fn) {
  {
    std::lock_guard lock(tasks_mu_);
    if (stopping_) return false;
    // Counted before the thread exists, so Stop cannot see zero while a task is about to start.
    ++running_;
  }
  try {
    // The captured `self` keeps the object alive until the task ends, so the object must be owned
    // by a shared_ptr.
    base::StartTask(std::move(name), [self = shared_from_this(), fn = std::move(fn)] {
      fn();
      std::lock_guard lock(self->tasks_mu_);
      if (--self->running_ == 0) self->tasks_done_.notify_all();
    });
  } catch (const std::system_error&) {
    // No thread to be had (the system's task limit): the caller gives up this one piece of work.
    std::lock_guard lock(tasks_mu_);
    // Without taking the count back, Stop would wait forever for a task that never ran.
    if (--running_ == 0) tasks_done_.notify_all();
    return false;
  }
  return true;
}

// The caller holds mu_. PIN, salt and wrong count change together, so a new PIN starts with a full
// set of tries.
void RemoteControl::SetPINLocked() {
  pin_ = MakePIN();
  salt_ = RandomSalt();
  wrong_ = 0;
}

void RemoteControl::WakeSyncSoon() {
  if (!Go("remote wake", [this] { host_.WakeSync(); })) host_.WakeSync();
}

base::Result<void> RemoteControl::SetRemote(bool enabled) {
  // A choice that cannot be kept changes nothing: memory and disk agree.
  if (auto saved = host_.ChangeSetting([&](State& st) { st.remote_on = enabled; }); !saved) {
    return saved;
  }
  // Switching either way replaces the PIN, so one read out before the change no longer works after
  // it.
  NewRemotePIN();
  return {};
}

void RemoteControl::NewRemotePIN() {
  {
    std::lock_guard lock(mu_);
    SetPINLocked();
  }
  // Called after mu_ is released, so host code that comes back into PinProof or MergeSessions can
  // take the lock.
  host_.WakeSync();
}

base::Result<void> RemoteControl::SetUnattended(std::string_view device, bool enabled) {
  std::optional<base::Error> refused;
  auto saved = host_.ChangeState([&](State& st) {
    std::string key, name;
    if (const control::Node* p = FindPeer(st.peers, device)) {
      key = p->public_key;
      name = p->name;
    } else {
      // A device no longer among the peers can still be found by its grant's key or name, so its
      // grant can be withdrawn.
      for (const RemoteGrant& g : st.remote_unattended) {
        if (g.key == device || EqualFold(g.name, device)) {
          key = g.key;
          name = g.name;
          break;
        }
      }
    }
    if (key.empty()) {
      // The callback has no result of its own, so the refusal travels out in `refused`, and the
      // state is left as it was.
      refused = base::Errorf("no device called {:?} on your network", std::string(device));
      return;
    }
    // The key's old grant is dropped before a new one is added: granting twice leaves one entry,
    // with the current name.
    std::vector<RemoteGrant> next;
    for (const RemoteGrant& g : st.remote_unattended) {
      if (g.key != key) next.push_back(g);
    }
    if (enabled) next.push_back({.key = key, .name = name});
    st.remote_unattended = std::move(next);
  });
  if (refused) return base::Fail(*refused);
  return saved;
}

base::Result<void> RemoteControl::RegisterAgent(int64_t port, std::string_view token,
                                                platform::AccountID account) {
  auto bytes = base::HexDecode(token);
  // The token must be 32 hex digits. Checking before the copy means a bad token leaves the earlier
  // registration in place.
  if (!bytes || bytes->size() != 16) return base::Fail(base::Error("bad agent token"));
  std::lock_guard lock(mu_);
  std::copy(bytes->begin(), bytes->end(), tray_token_.begin());
  tray_port_ = port;
  tray_account_ = account;
  tray_at_ = cfg_.clock->Mono();
  return {};
}

void RemoteControl::ForgetTray(int64_t port) {
  std::lock_guard lock(mu_);
  if (tray_port_ == port) tray_port_ = 0;  // a newer registration stays
}

bool RemoteControl::TrayFresh() {
  std::lock_guard lock(mu_);
  // Port 0 means no tray. A registration at 100 s on the monotonic clock counts until just before
  // 190 s.
  return tray_port_ != 0 && cfg_.clock->Mono() - tray_at_ < kTrayFresh;
}

PINCheck RemoteControl::CheckPIN(std::string_view typed) {
  const std::string t = RemoveSpace(typed);
  PINCheck result = PINCheck::kWrong;
  {
    std::lock_guard lock(mu_);
    // Comparison and renewal happen under one lock, so two callers cannot both use the same PIN.
    if (!pin_.empty() && ConstantTimeEqual(t, pin_)) {
      SetPINLocked();  // a PIN works once
      result = PINCheck::kRight;
    } else if (++wrong_ >= kWrongPINLimit) {
      SetPINLocked();
      result = PINCheck::kRenewed;
    }
  }
  // A renewed PIN changes what PinProof returns, so a sync is asked for; a plain wrong entry
  // changes nothing there.
  if (result != PINCheck::kWrong) WakeSyncSoon();
  return result;
}

std::optional<control::PINProof> RemoteControl::PinProof() {
  std::lock_guard lock(mu_);
  if (pin_.empty()) SetPINLocked();
  // Salt and hash are read under one lock, so they belong to the same PIN.
  return control::PINProof{.salt = salt_, .hash = control::PINHash(salt_, pin_)};
}

RemoteStatus RemoteControl::View(const State* st) {
  if (st == nullptr) return {};
  RemoteStatus out{.enabled = st->remote_on};
  // `g` is a copy: the peer's current name goes into the view only, and a grant without a peer
  // shows its stored name.
  for (RemoteGrant g : st->remote_unattended) {
    for (const control::Node& p : st->peers) {
      if (p.public_key == g.key) {
        g.name = p.name;
        break;
      }
    }
    out.unattended.push_back(std::move(g));
  }
  const bool hook = static_cast<bool>(cfg_.remote_agent);
  {
    std::lock_guard lock(mu_);
    if (out.enabled && pin_.empty()) SetPINLocked();
    if (out.enabled) out.pin = pin_;
    // The test of TrayFresh is written out here because that method takes mu_, which is already
    // held.
    out.ready = hook || (tray_port_ != 0 && cfg_.clock->Mono() - tray_at_ < kTrayFresh);
  }
  out.signin = hook;
  out.active = Active();
  out.sessions = SessionStatuses();
  return out;
}

}  // namespace tarn::client
