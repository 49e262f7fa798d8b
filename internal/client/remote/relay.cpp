// A viewer's screen agent: choosing and opening it (the console agent through the service's
// hook, else the tray's agent on its loopback port), the opening exchange, the relays in both
// directions, following the console to another session, Ctrl+Alt+Del, and cutting a guest
// whose session ended.
#include <algorithm>
#include <chrono>
#include <tuple>

#include <fmt/format.h>

#include "internal/base/system_error.h"
#include "internal/client/mesh_net.h"
#include "internal/client/remote/control.h"
#include "internal/client/remote/parts.h"
#include "internal/net/ip_addr.h"
#include "internal/platform/socket_owner.h"
#include "internal/remote/console.h"
#include "internal/remote/reader.h"
#include "internal/remote/silence_watch.h"

namespace tarn::client {

using namespace std::chrono_literals;

namespace {

constexpr base::Duration kAgentAnswerWait = 20s;
constexpr base::Duration kTrayDialLimit = 5s;
// Bounds how long WaitMoved holds up the viewer's last goodbye when a console agent ends for good:
// MsgBye goes out only after this wait has failed.
constexpr base::Duration kMoveWait = 3s;
constexpr base::Duration kMovePoll = 200ms;
constexpr base::Duration kWatchPeriod = 1s;
constexpr int kMostMoves = 4;

constexpr std::string_view kNobody = "nobody is signed in at this PC to share its screen";

using OpenFn = std::function<base::Result<std::shared_ptr<base::Stream>>()>;

}  // namespace

// ---- The agent slot.

bool RemoteControl::AgentSlot::Set(std::shared_ptr<base::Stream> stream) {
  // Copies of the writer and the remembered size are taken under the lock and used after it, so an
  // agent that is slow to read cannot block Get, Drop or Close.
  std::shared_ptr<remote::Writer> w;
  std::optional<base::Bytes> view;
  {
    std::lock_guard lock(mu_);
    // An agent can take many seconds to open, and the viewer may leave meanwhile. Nobody would
    // close a stream attached after Close(), so it is closed here.
    if (closed_) {
      stream->Close();
      return false;
    }
    w = remote::NewWriter(stream);
    a_ = std::move(stream);
    w_ = w;
    // Each attach gets a new number, so a relay that still holds the previous stream cannot detach
    // this one through Drop.
    ++gen_;
    view = view_;
  }
  if (view) (void)w->Write(remote::MsgViewSize, *view);
  return true;
}

// The stream and its number are read under one lock, because Drop needs the pair to match. The
// stream is null between agents and after Close().
std::pair<std::shared_ptr<base::Stream>, int> RemoteControl::AgentSlot::Get() {
  std::lock_guard lock(mu_);
  return {a_, gen_};
}

bool RemoteControl::AgentSlot::Ended() {
  std::lock_guard lock(mu_);
  return closed_;
}

bool RemoteControl::AgentSlot::Write(remote::MsgType type, base::ByteView payload) {
  std::shared_ptr<remote::Writer> w;
  {
    std::lock_guard lock(mu_);
    // The size is remembered even while no agent is attached, which is how one sent during a move
    // reaches the next agent through Set. An empty payload forgets it, and Set then replays
    // nothing.
    if (type == remote::MsgViewSize) {
      if (payload.empty()) {
        view_.reset();
      } else {
        view_ = base::Bytes(payload.begin(), payload.end());
      }
    }
    w = w_;
  }
  return w && w->Write(type, payload);
}

// The given stream is closed in either case; only the detaching depends on the number. With gen 1
// given and gen_ already 2, the slot keeps its newer agent.
void RemoteControl::AgentSlot::Drop(const std::shared_ptr<base::Stream>& stream, int gen) {
  {
    std::lock_guard lock(mu_);
    if (gen_ == gen) {
      a_.reset();
      w_.reset();
    }
  }
  stream->Close();
}

// The end is final: closed_ is never reset, so a later Set refuses its stream. Closing the agent
// also ends the read in RelayAgent, which lets FollowAgent return.
void RemoteControl::AgentSlot::Close() {
  std::shared_ptr<base::Stream> a;
  {
    std::lock_guard lock(mu_);
    a = std::exchange(a_, nullptr);
    w_.reset();
    closed_ = true;
  }
  if (a) a->Close();
}

// ---- Opening an agent.

namespace {

// The opening exchange: MsgViewer out, then the agent's first message within 20 s.
base::Result<RemoteControlAgent> Admit(base::Clock& clock, const OpenFn& open,
                                       const std::string& viewer_name,
                                       const std::function<bool(std::function<void()>)>& go) {
  auto opened = open();
  if (!opened) return base::Fail(opened.error());
  std::shared_ptr<base::Stream> stream = *opened;
  // A temporary writer will do here, since the stream is not in a slot yet and nothing else writes
  // to it.
  if (auto r = remote::Writer(stream).Write(remote::MsgViewer, remote::Encode(viewer_name)); !r) {
    stream->Close();
    return base::Fail(r.error());
  }
  struct First {
    std::mutex mu;
    std::optional<base::Result<remote::Message>> msg;
  };
  // Shared with the reading task, which can outlive this call: after a timeout it may still be
  // storing its result when Admit has already returned.
  auto first = std::make_shared<First>();
  auto [got, signal] = base::WithCancel(base::Context::Background());
  // The read blocks without a limit of its own, so it runs as a separate task while this one waits
  // for its signal or the timeout. On a timeout, closing the stream is what ends that read.
  auto read_first = [stream, first, signal = signal] {
    auto m = remote::Read(*stream);
    {
      std::lock_guard lock(first->mu);
      first->msg = std::move(m);
    }
    signal();
  };
  if (!go(read_first)) {
    stream->Close();
    return base::Fail(base::Error("the screen agent did not answer"));
  }
  // The limit hangs under `got`, so the wait ends at the first message or after 20 s, whichever
  // comes first. A failed read signals too and is reported at once.
  auto [limit, cancel] = base::WithTimeout(got, kAgentAnswerWait, clock);
  limit.Wait();
  cancel();
  std::optional<base::Result<remote::Message>> msg;
  {
    std::lock_guard lock(first->mu);
    msg = std::move(first->msg);
  }
  // What was stored decides, not which context ended: an answer that arrives just as the time runs
  // out still counts.
  if (!msg) {
    stream->Close();
    return base::Fail(base::Error("the screen agent did not answer"));
  }
  if (!*msg) {
    stream->Close();
    return base::Fail(base::Errorf("the screen agent stopped: {}", msg->error()));
  }
  if ((*msg)->type == remote::MsgHello) {
    return RemoteControlAgent{.stream = stream, .hello = std::move((*msg)->payload)};
  }
  stream->Close();
  // An agent that cannot share answers with something other than MsgHello. Its text becomes the
  // error the viewer gets to see; an empty or unreadable one gives the general message below.
  auto text = remote::DecodeText((*msg)->payload);
  if (text && !text->empty()) return base::Fail(base::Error(*text));
  return base::Fail(base::Error("the screen agent did not start a session"));
}

// Whether the program that took the connection to the tray agent's port runs as the account
// that registered the port: another program may have bound it since, and must not get the
// token (nor the viewer's keys).
base::Result<void> TrayAccountAnswers(const std::string& local, int64_t port,
                                      platform::AccountID account) {
  auto near = net::ParseAddrPort(local);
  if (!near) return base::Fail(near.error());
  const net::AddrPort far(near->Addr(), static_cast<uint16_t>(port));
  auto owner = platform::PeerAccount(*near, far);
  if (!owner) {
    return base::Fail(
        base::Errorf("this PC's screen sharing cannot be checked: {}", owner.error()));
  }
  if (*owner != account) {
    return base::Fail(base::Error("this PC's screen sharing port belongs to another user"));
  }
  return {};
}

}  // namespace

// Tries the console agent first and the tray's only when that fails. Each attempt has its own
// answer limit, so a silent console agent (20 s), a slow dial (5 s) and a silent tray agent (20 s)
// can add up to 45 s, besides the time the console hook itself takes.
base::Result<RemoteControlAgent> RemoteControl::OpenAgent(const std::string& viewer_name) {
  std::string device_name;
  if (auto st = host_.CurrentState()) device_name = st->device_name;
  auto go = [this](std::function<void()> fn) { return Go("remote agent answer", std::move(fn)); };

  // Kept so that, when there is no tray to fall back on, the error tells why the console agent
  // failed instead of claiming that nobody is signed in.
  std::optional<base::Error> console_failed;
  if (cfg_.remote_agent) {
    auto console = Admit(
        *cfg_.clock, [&]() { return cfg_.remote_agent(device_name); }, viewer_name, go);
    if (console) return console;
    cfg_.Logf("remote desktop: sign-in screen agent: {}", console.error());
    console_failed = console.error();
  }
  int64_t port = 0;
  std::array<uint8_t, 16> token{};
  platform::AccountID account = 0;
  {
    std::lock_guard lock(mu_);
    port = tray_port_;
    token = tray_token_;
    account = tray_account_;
  }
  if (TrayFresh()) {
    auto tray = [&]() -> base::Result<std::shared_ptr<base::Stream>> {
      auto dialled = DialSystemTCPFrom(base::Context::Background(), "127.0.0.1",
                                       static_cast<uint16_t>(port), kTrayDialLimit);
      if (!dialled && base::ErrnoOf(dialled.error()) == ECONNREFUSED) {
        // Nothing listens there any more: the tray has ended without a word (its desktop went
        // away), so nobody at this PC shares the screen, whatever its last registration said.
        ForgetTray(port);
        if (!console_failed) return base::Fail(base::Error(std::string(kNobody)));
        return base::Fail(base::Errorf("this PC could not share its screen: {}", *console_failed));
      }
      if (!dialled) return base::Fail(base::Error("this PC's screen sharing is not responding"));
      const MeshConn conn = dialled->conn;
      // Must come before the token is written: once sent, the token cannot be taken back from a
      // wrong program.
      if (auto mine = TrayAccountAnswers(dialled->local, port, account); !mine) {
        cfg_.Logf("remote desktop: the screen agent's port {}: {}", port, mine.error());
        conn->Close();
        return base::Fail(mine.error());
      }
      // The raw token goes ahead of any message; Admit writes MsgViewer only after this function
      // has returned the connection.
      if (auto r = conn->Write(token); !r) {
        conn->Close();
        return base::Fail(r.error());
      }
      return conn;
    };
    return Admit(*cfg_.clock, tray, viewer_name, go);
  }
  if (!console_failed) return base::Fail(base::Error(std::string(kNobody)));
  return base::Fail(base::Errorf("this PC could not share its screen: {}", *console_failed));
}

// ---- Relays.

base::Result<void> RemoteControl::PressSAS(const std::string& viewer_device) {
  if (!cfg_.send_sas) {
    return base::Fail(base::Error(
        "only NEXLOR Tarn running as the Windows service can press it, and here it is not"));
  }
  auto pressed = cfg_.send_sas();
  if (!pressed) {
    cfg_.Logf("remote desktop: Ctrl+Alt+Del for {}: {}", viewer_device, pressed.error());
    return base::Fail(pressed.error());
  }
  // A true result means that the policy had to be changed for this press. That alters the PC's
  // settings, so it gets its own log line.
  if (*pressed) {
    cfg_.Logf("remote desktop: allowed services to press Ctrl+Alt+Del (policy SoftwareSASGeneration)");
  }
  cfg_.Logf("remote desktop: {} pressed Ctrl+Alt+Del", viewer_device);
  return {};
}

void RemoteControl::RelayViewer(const std::shared_ptr<base::Stream>& conn, AgentSlot& slot,
                                remote::Writer& w, const std::string& viewer_device) {
  // A viewer whose PC left the network without a word is let go: closing its connection ends
  // the read below, and with it the session (the agent puts the screen back as it was).
  remote::SilenceWatch silence(*cfg_.clock, remote::kViewerSilenceLimit, [this, conn,
                                                                          viewer_device] {
    cfg_.Logf("remote desktop: {} has sent nothing for a while; ending its session",
              viewer_device);
    conn->Close();
  });
  for (;;) {
    auto msg = remote::ReadLimit(*conn, remote::kViewerSessionLimit);
    if (!msg) return;
    // Any message counts as a sign of life, whatever its type and whether or not an agent takes
    // it.
    silence.Heard();
    // Handled here and never passed to the agent. A failure is told to the viewer as a notice, and
    // the session goes on.
    if (msg->type == remote::MsgSAS) {
      if (auto r = PressSAS(viewer_device); !r) {
        (void)w.Write(remote::MsgNotice,
                      remote::Encode("Ctrl+Alt+Del was not pressed: " + r.error().Text()));
      }
      continue;
    }
    // Without an agent, as during a move, pings are answered here so that the viewer does not take
    // the pause for a dead connection. Other messages are dropped then, except the display size,
    // which the slot keeps.
    if (!slot.Write(msg->type, msg->payload) && msg->type == remote::MsgPing) {
      (void)w.Write(remote::MsgPong, {});
    }
  }
}

namespace {

// Agent to viewer until the agent's stream ends; the payload of its last MsgBye.
std::optional<base::Bytes> RelayAgent(base::Stream& agent, remote::Writer& w) {
  std::optional<base::Bytes> bye;
  for (;;) {
    auto msg = remote::Read(agent);
    if (!msg) return bye;
    if (msg->type == remote::MsgBye) {
      bye = std::move(msg->payload);
      continue;
    }
    if (!w.Write(msg->type, msg->payload)) return bye;
  }
}

}  // namespace

void RemoteControl::FollowAgent(AgentSlot& slot, remote::Writer& w,
                                const std::string& viewer_name) {
  for (int moves = 0;; ++moves) {
    auto [stream, gen] = slot.Get();
    if (!stream) return;
    const auto bye = RelayAgent(*stream, w);
    // Emptied before the wait for a move, so that RelayViewer answers pings itself meanwhile. The
    // local `stream` keeps the object alive for the `console` pointer below.
    slot.Drop(stream, gen);
    auto* console = dynamic_cast<remote::ConsoleAgent*>(stream.get());
    // Only a console agent can follow the screen; for the tray's stream the cast gives null and
    // the view ends. The wait comes last, so a viewer who has left does not cost three seconds.
    const bool moved = console != nullptr && moves <= kMostMoves && !slot.Ended() &&
                       WaitMoved(*console);
    if (!moved) {
      if (bye) (void)w.Write(remote::MsgBye, *bye);
      return;
    }
    (void)w.Write(remote::MsgNotice, remote::Encode("Waiting for the screen after signing in…"));
    cfg_.Logf("remote desktop: the screen moved to another Windows session; starting the agent "
              "there for {}",
              viewer_name);
    auto agent = OpenAgent(viewer_name);
    if (!agent) {
      cfg_.Logf("remote desktop: after the move: {}", agent.error());
      (void)w.Write(remote::MsgBye,
                    remote::Encode("the screen did not come back after signing in: " +
                                   agent.error().Text()));
      return;
    }
    // Attached before the viewer gets the new hello, so that whatever it sends in answer finds an
    // agent.
    if (!slot.Set(agent->stream)) return;
    if (!w.Write(remote::MsgHello, agent->hello)) return;
  }
}

// Asks before it looks at the deadline, so there is a last try at the limit itself: with 200 ms
// steps, at 0, 0.2 and so on up to 3.0 s. The end of the feature's context stops the wait early.
bool RemoteControl::WaitMoved(remote::ConsoleAgent& agent) {
  const base::MonoTime deadline = cfg_.clock->Mono() + kMoveWait;
  const base::Context ctx = FeatureContext();
  for (;;) {
    if (agent.Moved()) return true;
    if (cfg_.clock->Mono() >= deadline) return false;
    if (!cfg_.clock->Sleep(ctx, kMovePoll)) return false;
  }
}

void RemoteControl::WatchGuest(int64_t id, const base::Context& stop, remote::Writer& w,
                               const std::string& display) {
  auto watch = std::make_shared<GuestWatch>();
  std::tie(watch->cut, watch->do_cut) = base::WithCancel(base::Context::Background());
  std::tie(watch->told, watch->done_telling) = base::WithCancel(base::Context::Background());
  // A multimap, since one session can have several views. Erasing by iterator removes this view's
  // own entry and leaves the others of the same id.
  std::multimap<int64_t, std::shared_ptr<GuestWatch>>::iterator entry;
  {
    std::lock_guard lock(mu_);
    entry = guest_watches_.emplace(id, watch);
  }
  // Blocks for the whole life of the view. An empty reason means that `stop` ended it, and then
  // there is nobody to say goodbye to.
  const std::string why = WatchSession(id, stop, *watch);
  if (!why.empty()) {
    (void)w.Write(remote::MsgBye, remote::Encode(why));
    cfg_.Logf("remote desktop: session {} for {} cut: {}", id, display, why);
  }
  {
    std::lock_guard lock(mu_);
    guest_watches_.erase(entry);
  }
  // Comes after the goodbye is written, as a sync may be waiting on it before the peer is removed.
  // It is also reached without a goodbye, or that sync would wait for nothing.
  watch->done_telling();
  watch->do_cut();
}

std::string RemoteControl::WatchSession(int64_t id, const base::Context& stop,
                                        GuestWatch& watch) {
  auto [either, cancel] = base::WithCancel(stop);
  // Joins the two ways to be woken: `either` ends with `stop` as its parent, or through this hook
  // when a sync cuts the watch.
  const uint64_t hook = watch.cut.OnDone(cancel);
  std::string why;
  // Looks at the host's list anew in each round, so a later `until` extends the view. With 2.4 s
  // left and no change, it looks at 0, 1, 2 and 2.4 s, and the last look finds the time run out.
  for (;;) {
    const base::Time now = cfg_.clock->Now();
    const auto sessions = host_.Sessions();
    const auto s = std::ranges::find(sessions, id, &control::Session::id);
    if (s == sessions.end()) {
      why = "the session ended";
      break;
    }
    if (now >= s->until) {
      why = "the session's time ran out";
      break;
    }
    // Awake at the limit itself, so that the goodbye goes before the guest's peer does.
    if (!cfg_.clock->Sleep(either, std::min<base::Duration>(kWatchPeriod, s->until - now))) {
      if (watch.cut.Done()) {
        std::lock_guard lock(mu_);
        why = watch.why;
      }
      break;
    }
  }
  watch.cut.RemoveOnDone(hook);
  cancel();
  return why;
}

}  // namespace tarn::client
