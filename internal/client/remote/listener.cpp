// The listener on TCP 41823 of the mesh address and the admission of each viewer: who it is,
// whether remote control is on and an agent can exist, the PIN dialogue unless the viewer has
// unattended access, then the agent and the relay tasks until the first of them ends.
#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "internal/client/mesh_net.h"
#include "internal/client/remote/control.h"
#include "internal/client/remote/parts.h"
#include "internal/net/ip_addr.h"
#include "internal/remote/reader.h"

namespace tarn::client {

using namespace std::chrono_literals;

namespace {

constexpr base::Duration kFirstListenWait = 2s;
constexpr base::Duration kListenWaitCap = 30s;
constexpr base::Duration kPINWait = 180s;
constexpr int kPINAttempts = 3;
// After a wrong PIN the same viewer PC waits before its next try; the pause doubles with each
// further wrong PIN of that PC, up to the cap. Other PCs are not held up by it.
constexpr base::Duration kFirstPINPause = 1s;
constexpr base::Duration kPINPauseCap = 60s;
// What the listener serves at once, every connection holding a task: in all, and from one
// viewer's address; a connection past either bound is told so and closed.
constexpr size_t kMaxConnections = 128;
constexpr size_t kMaxConnectionsPerViewer = 8;
// The whole admission, however many PINs are typed: a viewer that is not admitted by then
// is cut, also one that reads nothing and so holds a write up.
constexpr base::Duration kAdmissionLimit = 5min;
// How long the refusal of a connection past the bounds may take to be written.
constexpr base::Duration kRefusalWait = 5s;

void Bye(remote::Writer& w, std::string_view text) {
  (void)w.Write(remote::MsgBye, remote::Encode(text));
}

// The viewer's address from the connection's other end; IPv4-mapped addresses as IPv4.
std::optional<std::string> ViewerAddress(const base::Stream& conn) {
  auto ap = net::ParseAddrPort(RemoteAddrOf(conn));
  if (!ap) return std::nullopt;
  return ap->Addr().Unmap().String();
}

// Tells a viewer past the bounds why it is not served and closes its connection; a viewer
// that reads nothing holds the listener up for kRefusalWait at most.
void RefuseBusy(base::Clock& clock, const std::shared_ptr<base::Stream>& conn) {
  auto timer = clock.AfterFunc(kRefusalWait, [conn] { conn->Close(); });
  auto w = remote::NewWriter(conn);
  Bye(*w, "this PC has too many viewers connecting at once: try again later");
  timer->Stop();
  conn->Close();
}

// Signals the end of the first of a bridge's tasks.
struct FirstDone {
  explicit FirstDone(std::pair<base::Context, base::CancelFn> p)
      : ctx(std::move(p.first)), signal(std::move(p.second)) {}
  base::Context ctx;
  base::CancelFn signal;
};

}  // namespace

void RemoteControl::StartServing(const State&, const net::Addr& mesh_ip) {
  std::shared_ptr<Listener> l;
  {
    std::lock_guard lock(mu_);
    mesh_up_ = true;
    if (listener_) return;
    l = std::make_shared<Listener>();
    std::tie(l->ctx, l->cancel) = base::WithCancel(FeatureContext());
    std::tie(l->done, l->mark_done) = base::WithCancel(base::Context::Background());
    listener_ = l;
  }
  if (!Go("remote listener", [this, l, ip = mesh_ip.String()] {
        Serve(l, ip);
        l->mark_done();
      })) {
    l->mark_done();
  }
}

void RemoteControl::StopServing() {
  std::shared_ptr<Listener> l;
  {
    std::lock_guard lock(mu_);
    mesh_up_ = false;
    l = std::exchange(listener_, nullptr);
  }
  if (!l) return;
  l->cancel();
  l->done.Wait();
}

int64_t RemoteControl::Active() {
  std::shared_ptr<Listener> l;
  {
    std::lock_guard lock(mu_);
    l = listener_;
  }
  if (!l) return 0;
  std::lock_guard lock(l->mu);
  return l->active;
}

void RemoteControl::Serve(std::shared_ptr<Listener> l, std::string mesh_ip) {
  base::Duration wait = kFirstListenWait;
  while (!l->ctx.Done()) {
    auto listening = host_.TarnListen(mesh_ip, kRemotePort);
    if (!listening) {
      if (!cfg_.clock->Sleep(l->ctx, wait)) return;
      if (wait < kListenWaitCap) wait *= 2;
      continue;
    }
    std::shared_ptr<MeshListener> ln = *listening;
    cfg_.Logf("remote desktop: ready for viewers on {}", ln->Addr());
    const uint64_t hook = l->ctx.OnDone([ln] { ln->Close(); });
    for (;;) {
      auto conn = ln->Accept(l->ctx);
      if (!conn) break;
      const std::string address = ViewerAddress(**conn).value_or("");
      if (!l->TakePlace(address)) {
        RefuseBusy(*cfg_.clock, *conn);
        continue;
      }
      // The place goes back when the connection's task ends, or at once when none starts.
      struct Place {
        std::shared_ptr<Listener> l;
        std::string address;
        ~Place() { l->GivePlace(address); }
      };
      auto place = std::make_shared<Place>(l, address);
      if (!Go("remote viewer", [this, l, c = *conn, place, address] {
            // What a viewer sends cannot end the service: an exception ends its own
            // connection, which the bridge closes on its way out.
            try {
              Bridge(l, c);
            } catch (const std::exception& e) {
              cfg_.Logf("remote desktop: the viewer at {} was dropped: {}", address, e.what());
            }
          })) {
        cfg_.Logf("remote desktop: no task could be started for the viewer at {}", address);
        (*conn)->Close();
      }
    }
    ln->Close();
    l->ctx.RemoveOnDone(hook);
    wait = kFirstListenWait;
  }
}

bool RemoteControl::Listener::TakePlace(const std::string& address) {
  std::lock_guard lock(mu);
  size_t& from_viewer = by_address[address];
  if (connections >= kMaxConnections || from_viewer >= kMaxConnectionsPerViewer) {
    if (from_viewer == 0) by_address.erase(address);
    return false;
  }
  ++connections;
  ++from_viewer;
  return true;
}

void RemoteControl::Listener::GivePlace(const std::string& address) {
  std::lock_guard lock(mu);
  --connections;
  if (auto it = by_address.find(address); it != by_address.end() && --it->second == 0) {
    by_address.erase(it);
  }
}

std::optional<RemoteControl::Viewer> RemoteControl::Identify(const std::string& address) {
  Viewer v;
  if (auto st = host_.CurrentState()) {
    v.remote_on = st->remote_on;
    for (const control::Node& p : st->peers) {
      if (p.ip != address) continue;
      v.node = p;
      for (const RemoteGrant& g : st->remote_unattended) {
        if (!p.public_key.empty() && g.key == p.public_key) v.unattended = true;
      }
      break;
    }
  }
  if (v.node.name.empty()) {
    if (auto sess = AwaitGuestViewer(address)) {
      v.node = sess->peer;
      v.session = sess;
      v.guest = true;
      v.unattended = false;  // a guest always types the PIN
    }
  }
  if (v.node.name.empty()) return std::nullopt;
  return v;
}

void RemoteControl::Bridge(std::shared_ptr<Listener> l, std::shared_ptr<base::Stream> conn) {
  auto w = remote::NewWriter(conn);
  struct CloseOnExit {
    RemoteControl* self;
    std::shared_ptr<base::Stream> c;
    uint64_t id;
    ~CloseOnExit() {
      c->Close();
      self->Untrack(id);
    }
  } close_conn{this, conn, Track(conn)};
  // Until the viewer is admitted; stopped once the session has begun.
  std::unique_ptr<base::Timer> admission =
      cfg_.clock->AfterFunc(kAdmissionLimit, [conn] { conn->Close(); });
  struct StopAdmission {
    std::unique_ptr<base::Timer>& t;
    ~StopAdmission() { t->Stop(); }
  } stop_admission{admission};

  const auto address = ViewerAddress(*conn);
  if (!address) return;
  auto found = Identify(*address);
  if (!found) return Bye(*w, "that device is not on this network");
  Viewer& v = *found;
  if (!v.remote_on) return Bye(*w, "remote control is turned off on this PC");
  if (!cfg_.remote_agent && !TrayFresh()) {
    return Bye(*w, "nobody is signed in at this PC to share its screen");
  }

  const auto display_of = [&v] {
    return v.guest && !v.session->who.empty() ? v.node.name + " (" + v.session->who + ")"
                                              : v.node.name;
  };
  std::string display = display_of();
  std::string manner = "with unattended access";
  int64_t named = 0;
  if (!v.unattended) {
    if (!AskPIN(conn, w, display, *address, named)) return;
    manner = "with the PIN";
  }
  if (v.guest) {
    // A guest with several sessions is let in by any of them; the view lives as long as its own.
    v.session = ViewersSession(*address, named);
    if (!v.session) return Bye(*w, "the session ended");
    display = display_of();
    manner += ", by Tarn ID";
  }

  auto agent = OpenAgent(display);
  if (!agent) {
    Bye(*w, agent.error().Text());
    cfg_.Logf("remote desktop: no session for {}: {}", v.node.name, agent.error());
    return;
  }
  auto slot = std::make_shared<AgentSlot>();
  struct CloseSlot {
    std::shared_ptr<AgentSlot> s;
    ~CloseSlot() { s->Close(); }
  } close_slot{slot};
  slot->Set(agent->stream);
  if (!w->Write(remote::MsgHello, agent->hello)) return;
  admission->Stop();

  {
    std::lock_guard lock(l->mu);
    ++l->active;
  }
  cfg_.Logf("remote desktop: {} is viewing this PC ({})", display, manner);

  FirstDone done(base::WithCancel(base::Context::Background()));
  auto [stop, close_stop] = base::WithCancel(base::Context::Background());
  const std::string device = v.node.name;
  auto start = [&](std::string name, std::function<void()> fn) {
    if (!Go(std::move(name), [fn = std::move(fn), signal = done.signal] {
          fn();
          signal();
        })) {
      done.signal();
    }
  };
  start("remote from viewer", [this, conn, slot, w, device] { RelayViewer(conn, *slot, *w, device); });
  start("remote from agent", [this, slot, w, display] { FollowAgent(*slot, *w, display); });
  if (v.guest) {
    start("remote session watch", [this, w, id = v.session->id, stop = stop, display] {
      WatchGuest(id, stop, *w, display);
    });
  }
  done.ctx.Wait();

  close_stop();
  {
    std::lock_guard lock(l->mu);
    --l->active;
  }
  cfg_.Logf("remote desktop: {} stopped viewing this PC", display);
}

bool RemoteControl::AskPIN(const std::shared_ptr<base::Stream>& conn,
                           const std::shared_ptr<remote::Writer>& w, const std::string& display,
                           const std::string& address, int64_t& named) {
  std::string prompt;
  for (int attempt = 1; attempt <= kPINAttempts; ++attempt) {
    if (!WaitPINPause(address)) return false;
    if (!w->Write(remote::MsgAskPIN, remote::Encode(prompt))) return false;
    const auto typed = ReadPIN(conn, w, named);
    if (!typed) return false;
    switch (CheckPIN(*typed)) {
      case PINCheck::kRight:
        ForgetWrongPINs(address);
        return true;
      case PINCheck::kRenewed:
        NoteWrongPIN(address);
        cfg_.Logf("remote desktop: too many wrong PINs; made a new one");
        Bye(*w, "too many wrong PINs, so this PC made a new one: ask the person at the PC for it");
        return false;
      case PINCheck::kWrong:
        break;
    }
    NoteWrongPIN(address);
    cfg_.Logf("remote desktop: {} typed a wrong PIN", display);
    if (attempt == kPINAttempts) {
      Bye(*w, "that PIN is not right");
      return false;
    }
    const int left = kPINAttempts - attempt;
    prompt = fmt::format("That PIN is not right. {} more {}.", left, left == 1 ? "try" : "tries");
  }
  return false;
}

void RemoteControl::NoteWrongPIN(const std::string& address) {
  std::lock_guard lock(mu_);
  WrongPINs& rec = wrong_by_pc_[address];
  rec.pause = rec.pause == base::Duration{} ? kFirstPINPause
                                            : std::min(rec.pause * 2, kPINPauseCap);
  rec.next_try = cfg_.clock->Mono() + rec.pause;
}

void RemoteControl::ForgetWrongPINs(const std::string& address) {
  std::lock_guard lock(mu_);
  wrong_by_pc_.erase(address);
}

bool RemoteControl::WaitPINPause(const std::string& address) {
  base::MonoTime next;
  {
    std::lock_guard lock(mu_);
    auto it = wrong_by_pc_.find(address);
    if (it == wrong_by_pc_.end()) return true;
    next = it->second.next_try;
  }
  const base::Duration left = next - cfg_.clock->Mono();
  if (left <= base::Duration{}) return true;
  return static_cast<bool>(cfg_.clock->Sleep(FeatureContext(), left));
}

std::optional<std::string> RemoteControl::ReadPIN(const std::shared_ptr<base::Stream>& conn,
                                                  const std::shared_ptr<remote::Writer>& w,
                                                  int64_t& named) {
  // The wait has its limit: when it passes, the viewer is told and its connection closed,
  // which ends the read below. Both happen in a task of their own: a viewer that reads
  // nothing may hold the write up, and the timers' thread must never wait for it.
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  auto timer = cfg_.clock->AfterFunc(kPINWait, [weak = weak_from_this(), timed_out, conn, w] {
    timed_out->store(true);
    const auto self = weak.lock();
    if (!self || !self->Go("remote PIN wait", [conn, w] {
          Bye(*w, "no PIN was typed");
          conn->Close();
        })) {
      conn->Close();
    }
  });
  struct StopTimer {
    std::unique_ptr<base::Timer>& t;
    ~StopTimer() { t->Stop(); }
  } stop_timer{timer};
  for (;;) {
    auto msg = remote::ReadLimit(*conn, remote::kPINDialogueLimit);
    if (!msg) return std::nullopt;
    switch (msg->type) {
      case remote::MsgBye:
        return std::nullopt;
      case remote::MsgPing:
        if (!w->Write(remote::MsgPong, {})) return std::nullopt;
        break;
      case remote::MsgPIN: {
        auto text = remote::DecodeText(msg->payload);
        if (!text || timed_out->load()) return std::nullopt;
        return *text;
      }
      case remote::MsgSession:
        if (auto s = remote::DecodeViewSession(msg->payload)) named = s->id;
        break;
      default:
        break;
    }
  }
}

}  // namespace tarn::client
