// This PC viewing others: sessions by Tarn ID and PIN with the control server (made, kept
// alive by beats, ended once), opening a view of a network peer or of a session through the
// other PC's listener, and the bridge between the local web page's stream and that listener.
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "internal/client/remote/control.h"
#include "internal/client/remote/parts.h"
#include "internal/client/user_text.h"
#include "internal/control/errors.h"
#include "internal/control/tarn_id.h"
#include "internal/net/ip_addr.h"
#include "internal/remote/reader.h"

namespace tarn::client {

using namespace std::chrono_literals;

namespace {

constexpr base::Duration kDefaultBeat = 30s;
// Checked only on a beat and as strictly more, so with 30 s beats a session that no view ever used
// goes at the second or third beat, not exactly at 60 s.
constexpr base::Duration kUnusedLimit = 60s;
constexpr base::Duration kBeatLimit = 15s;
constexpr base::Duration kEndLimit = 10s;
constexpr base::Duration kDialLimit = 5s;
constexpr base::Duration kDialPause = 500ms;

constexpr std::string_view kUnreachable =
    "could not reach that PC directly. NEXLOR Tarn connects PCs straight to each other and does "
    "not pass Remote Desktop through its servers, so this does not work when both networks block "
    "it (some company and mobile networks do). Try again from another network";

// The PIN stays text, so leading zeros count: "004217" passes, "4217" and "12a456" do not.
bool ValidPIN(const std::string& pin) {
  if (pin.size() != 6) return false;
  for (char c : pin) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// Everything that can be checked on this PC is checked before the server is asked. On success the
// session is already registered and beating when it is returned, and the typed PIN is kept for the
// first view that is asked for it.
base::Result<control::Session> RemoteControl::ConnectRemote(const base::Context& ctx,
                                                            std::string_view tarn_id,
                                                            std::string_view pin) {
  const auto st = host_.CurrentState();
  const auto api = host_.ControlClient();
  if (!st || !api || st->anonymous) {
    return base::Fail(NeedsAccount("connect to other PCs"));
  }
  {
    std::lock_guard lock(mu_);
    if (!mesh_up_) {
      return base::Fail(base::Error("NEXLOR Tarn is switched off on this PC: switch it on first"));
    }
  }
  const auto [id, valid] = control::NormalizeTarnID(tarn_id);
  if (!valid) return base::Fail(base::Error("a Tarn ID has nine digits, like 123 456 789"));
  if (id == st->tarn_id) return base::Fail(base::Error("that is this PC's own Tarn ID"));
  std::string typed = RemoveSpace(pin);
  if (!ValidPIN(typed)) return base::Fail(base::Error("the PIN is six digits"));

  auto sess = api->RemoteSession(ctx, st->node_token, id, typed, 0);
  if (!sess) return base::Fail(base::Error(UserText(sess.error())));
  AddOut(std::move(typed), *sess);
  cfg_.Logf("remote desktop: session {} with {} (Tarn ID {})", sess->id, sess->peer.name,
            control::FormatTarnID(id));
  return *sess;
}

// Makes the session visible to OpenView through outs_ first, then to the host's list, and has the
// host reapply its peers. The host is called without mu_ held.
std::shared_ptr<RemoteControl::OutSession> RemoteControl::AddOut(std::string pin,
                                                                 const control::Session& sess) {
  auto out = std::make_shared<OutSession>();
  out->sess = sess;
  out->pin = std::move(pin);
  // Not derived from the caller's context: the session outlives the request that made it and stops
  // only through EndOut.
  std::tie(out->stop, out->close_stop) = base::WithCancel(base::Context::Background());
  out->created = cfg_.clock->Mono();
  {
    std::lock_guard lock(mu_);
    outs_[sess.id] = out;
  }
  host_.ChangeSessions([&](std::vector<control::Session>& list) { list.push_back(sess); });
  (void)host_.ReapplyPeers();
  // Without its task the session would get no beats and nobody would notice its end, so it is
  // ended at once.
  if (!Go("remote session beat", [this, out] { BeatLoop(out); })) EndOut(out, "");
  return out;
}

// Each tick first decides whether the session is still wanted, then renews it with the server. The
// loop ends when EndOut cancels out->stop, or when it calls EndOut itself.
void RemoteControl::BeatLoop(std::shared_ptr<OutSession> out) {
  const base::Duration period = cfg_.remote_beat > base::Duration{} ? cfg_.remote_beat : kDefaultBeat;
  base::Ticker ticker(*cfg_.clock, period);
  while (ticker.Wait(out->stop)) {
    {
      std::unique_lock lock(mu_);
      // An open view always keeps the session. Without one, a session that was used goes at the
      // next beat, and one never used gets kUnusedLimit for its first view.
      if (out->conns == 0 && (out->used || cfg_.clock->Mono() - out->created > kUnusedLimit)) {
        // EndOut takes mu_ itself and calls the host and the server, so the lock must be given up
        // first.
        lock.unlock();
        EndOut(out, "");
        return;
      }
    }
    const auto st = host_.CurrentState();
    const auto api = host_.ControlClient();
    if (!st || !api) {
      EndOut(out, "NEXLOR Tarn logged out");
      return;
    }
    // Derived from out->stop, so ending the session also cuts short a beat that is under way.
    auto [ctx, cancel] = base::WithTimeout(out->stop, kBeatLimit, *cfg_.clock);
    auto beat = api->BeatSession(ctx, st->node_token, out->sess.id);
    cancel();
    if (!beat) {
      const auto* status = base::As<control::StatusError>(beat.error());
      // Only these two answers end the session; after any other failure, such as a timeout, the
      // next tick simply tries again.
      if (status != nullptr && (status->code == 404 || status->code == 410)) {
        EndOut(out, status->text.empty() ? beat.error().Text() : status->text);
        return;
      }
      continue;
    }
    {
      std::lock_guard lock(mu_);
      // The new end time is kept twice, here and in the host's list below; both have to be
      // updated.
      out->sess.until = beat->until;
    }
    host_.ChangeSessions([&](std::vector<control::Session>& list) {
      for (control::Session& s : list) {
        if (s.id == beat->id) s.until = beat->until;
      }
    });
  }
}

// May be called from several tasks: the first call does the work and later ones return at the
// ended flag. An empty why means this side ends the session, and the server is told; a reason
// means it ended from elsewhere, so the server is not called and open views pass the reason to
// their page.
void RemoteControl::EndOut(const std::shared_ptr<OutSession>& out, const std::string& why) {
  {
    std::lock_guard lock(mu_);
    if (out->ended) return;
    out->ended = true;
    // Set before close_stop, because the watch task of ViewBridge wakes on the stop and then reads
    // why.
    out->why = why;
    out->close_stop();
    outs_.erase(out->sess.id);
  }
  host_.ChangeSessions([&](std::vector<control::Session>& list) {
    std::erase_if(list, [&](const control::Session& s) { return s.id == out->sess.id; });
  });
  if (why.empty()) {
    const auto st = host_.CurrentState();
    const auto api = host_.ControlClient();
    if (st && api) {
      // A context made from out->stop would already be done here, so the call would have no time
      // at all.
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kEndLimit, *cfg_.clock);
      (void)api->EndSession(ctx, st->node_token, out->sess.id);
      cancel();
    }
  }
  (void)host_.ReapplyPeers();
  cfg_.Logf("remote desktop: session {} with {} ended{}", out->sess.id, out->sess.peer.name,
            why.empty() ? std::string() : ": " + why);
}

void RemoteControl::EndAllOut() {
  std::vector<std::shared_ptr<OutSession>> all;
  {
    std::lock_guard lock(mu_);
    // Copied because EndOut takes mu_ and erases from outs_, which would upset a loop over the
    // map.
    for (const auto& [id, out] : outs_) all.push_back(out);
  }
  for (const auto& out : all) EndOut(out, "");
}

// A session id other than 0 decides, and peer_id is then ignored. The connection is already open
// when the function is returned. For a session, that function also gives back the view counted
// here, so the caller has to run it.
base::Result<ViewBridgeFn> RemoteControl::OpenView(const base::Context& ctx, uint32_t peer_id,
                                                   int64_t session_id) {
  const auto st = host_.CurrentState();
  bool up = false;
  {
    std::lock_guard lock(mu_);
    up = mesh_up_;
  }
  if (!st || !up) return base::Fail(base::Error("connect the network first"));

  std::shared_ptr<OutSession> out;
  std::string ip;
  if (session_id != 0) {
    {
      std::lock_guard lock(mu_);
      if (auto it = outs_.find(session_id); it != outs_.end()) out = it->second;
    }
    if (!out) return base::Fail(base::Error("that session has ended: connect again"));
    ip = out->sess.peer.ip;
  } else {
    const control::Node* peer = nullptr;
    for (const control::Node& p : st->peers) {
      if (p.id == peer_id) {
        peer = &p;
        break;
      }
    }
    if (peer == nullptr) return base::Fail(base::Error("that device is not on your network"));
    if (!peer->remote) {
      return base::Fail(base::Errorf(
          "{} does not allow remote control: open NEXLOR Tarn there and switch on \"Let other "
          "devices control this PC\" under Remote Desktop",
          peer->name));
    }
    if (!net::ParseAddr(peer->ip)) {
      return base::Fail(base::Error("that device has no Tarn address yet"));
    }
    ip = peer->ip;
  }
  if (out) {
    std::lock_guard lock(mu_);
    // Counted before the dial: otherwise a beat during a long dial could find no views and end the
    // session.
    ++out->conns;
    out->used = true;
  }
  auto conn = DialRetry(ctx, ip, out);
  if (!conn) {
    if (!out) return base::Fail(conn.error());
    // Gives the count back; if this was the only view, the session ends too and the user has to
    // connect again.
    CloseView(out);
    if (!out->sess.guest) return base::Fail(conn.error());
    return base::Fail(base::Error(std::string(kUnreachable)));
  }
  return ViewBridgeFn([self = shared_from_this(), c = *conn, out](std::shared_ptr<base::Stream> page) {
    self->ViewBridge(std::move(page), c, out);
  });
}

// Has no limit of its own on the number of tries: it goes on until ctx ends or the session does,
// and returns the last dial error. With a PC that never answers, tries start at 0 s, 5.5 s and 11
// s.
base::Result<std::shared_ptr<base::Stream>> RemoteControl::DialRetry(
    const base::Context& ctx, const std::string& ip, const std::shared_ptr<OutSession>& out) {
  for (;;) {
    if (out) {
      std::lock_guard lock(mu_);
      if (out->ended) return base::Fail(base::Error("the session ended"));
    }
    auto [dial_ctx, cancel] = base::WithTimeout(ctx, kDialLimit, *cfg_.clock);
    auto conn = host_.TarnDial(dial_ctx, ip, kRemotePort);
    cancel();
    if (conn) return *conn;
    if (!cfg_.clock->Sleep(ctx, kDialPause)) return base::Fail(conn.error());
  }
}

void RemoteControl::CloseView(const std::shared_ptr<OutSession>& out) {
  bool last = false;
  {
    std::lock_guard lock(mu_);
    // With two views open, closing one leaves 1 and the session stays; closing the other gives 0
    // and ends it.
    last = --out->conns <= 0;
  }
  if (last) EndOut(out, "");
}

// Blocks until the first of its tasks ends. The others may still be running on return, so they
// hold their streams and writers by shared pointer. Closing conn releases those that read from it;
// page is not closed here.
void RemoteControl::ViewBridge(std::shared_ptr<base::Stream> page,
                               std::shared_ptr<base::Stream> conn,
                               std::shared_ptr<OutSession> out) {
  ++viewing_;
  const uint64_t page_id = Track(page), conn_id = Track(conn);
  struct Untracks {
    RemoteControl* self;
    uint64_t a, b;
    ~Untracks() {
      self->Untrack(a);
      self->Untrack(b);
    }
  } untracks{this, page_id, conn_id};
  auto [done, signal] = base::WithCancel(base::Context::Background());
  auto start = [&](std::string name, std::function<void()> fn) {
    if (!Go(std::move(name), [fn = std::move(fn), signal = signal] {
          fn();
          signal();
        })) {
      // A task that could not start counts as one that ended, or the wait below might never
      // return.
      signal();
    }
  };
  if (!out) {
    // A network peer: the page speaks to the other PC's listener directly.
    auto copy = [](std::shared_ptr<base::Stream> from, std::shared_ptr<base::Stream> to) {
      std::array<uint8_t, 64 << 10> buf{};
      for (;;) {
        auto n = from->Read(buf);
        if (!n || *n == 0) return;
        if (!to->Write({buf.data(), *n})) return;
      }
    };
    start("remote view to PC", [=] { copy(page, conn); });
    start("remote view to page", [=] { copy(conn, page); });
    done.Wait();
    conn->Close();
    --viewing_;
    return;
  }

  // This is the end of this one view; out->stop is the end of the session, which other views may
  // share.
  auto [stop, close_stop] = base::WithCancel(base::Context::Background());
  auto to_page = remote::NewWriter(page);
  auto to_pc = remote::NewWriter(conn);
  // The other PC may know several of this PC's sessions: the view says which one is its own.
  if (out->sess.guest) {
    (void)to_pc->Write(remote::MsgSession, remote::Encode(remote::ViewSession{out->sess.id}));
  }
  start("remote view to PC", [=] {
    for (;;) {
      auto msg = remote::Read(*page);
      if (!msg || !to_pc->Write(msg->type, msg->payload)) return;
    }
  });
  start("remote view to page", [this, conn, out, to_page, to_pc] {
    bool answered = false;
    for (;;) {
      auto msg = remote::Read(*conn);
      if (!msg) return;
      // Only the first prompt is answered with the stored PIN, and the page never sees it. If that
      // PIN is wrong, the next prompt ("That PIN is not right. 2 more tries.") goes to the page
      // for the user to type.
      if (msg->type == remote::MsgAskPIN && !answered) {
        answered = true;
        std::string pin;
        {
          std::lock_guard lock(mu_);
          // Taken out, so it is sent once per session: a second view finds it empty and its page
          // shows the prompt.
          pin = std::exchange(out->pin, {});
        }
        if (!pin.empty()) {
          if (!to_pc->Write(remote::MsgPIN, remote::Encode(pin))) return;
          continue;
        }
      }
      if (!to_page->Write(msg->type, msg->payload)) return;
    }
  });
  start("remote view watch", [this, out, stop = stop, conn, to_page] {
    // Wakes on whichever comes first, the end of this view or of the session; the hook is removed
    // afterwards because out->stop may outlive this view.
    auto [either, cancel] = base::WithCancel(stop);
    const uint64_t hook = out->stop.OnDone(cancel);
    either.Wait();
    out->stop.RemoveOnDone(hook);
    cancel();
    // The view ended by itself, so there is no session end to report to the page.
    if (stop.Done()) return;
    std::string why;
    {
      std::lock_guard lock(mu_);
      why = out->why;
    }
    (void)to_page->Write(remote::MsgBye, remote::Encode(why.empty() ? "the session ended" : why));
    conn->Close();
  });
  done.Wait();
  // Must come before CloseView, which may end the session: the watch then finds stop done and
  // sends no goodbye for a view that is closing anyway.
  close_stop();
  CloseView(out);
  conn->Close();
  --viewing_;
}

}  // namespace tarn::client
