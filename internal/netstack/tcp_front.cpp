// The TCP part of the forwarder's front: a new flow's SYN is held while its request waits
// for the handler; Accept lets it through to the front's listener and waits for the peer's
// handshake, Reset (or dropping the request) answers the peer with a reset.
#include <condition_variable>
#include <unordered_set>

extern "C" {
#include "lwip/timeouts.h"
}

#include "internal/base/wait.h"
#include "internal/netstack/errors.h"
#include "internal/netstack/forwarder_state.h"
#include "internal/netstack/stack.h"
#include "internal/netstack/stream_core.h"

namespace tarn::netstack {

using detail::CoreLock;
using detail::Flow;
using detail::FlowTable;
using detail::PacketBuffer;

namespace {

// How often flows whose connection lwIP has finished with are forgotten.
constexpr u32_t kSweepMs = 2000;

}  // namespace

struct TCPRequest::State : RequestBasics {
  enum class Stage {
    kUndecided,
    kAccepting,
    kAccepted,
    kEnded,  // refused, or Accept failed
  };

  // Whether the request still holds one of the forwarder's pending places.
  std::atomic<bool> pending = true;
  // The reset that refuses the peer's SYN, for a peer the stack has no connection with;
  // kept when Accept lets the SYN through. Written before Accept or Reset returns.
  std::optional<base::Bytes> refusal;

  // Guards what follows.
  std::mutex mu;
  std::condition_variable cv;
  Stage stage = Stage::kUndecided;
  // The peer reset the flow itself, or was reset already.
  bool peer_reset = false;
  // The end of the wait for the handshake: the connection, or why there is none.
  std::shared_ptr<Stream::Core> stream;
  std::optional<base::Error> error;

  // Whether the request is at stage s.
  bool At(Stage s) {
    std::lock_guard lock(mu);
    return stage == s;
  }
  // Moves from `from` to `to`; false when the request was not at `from`.
  bool Advance(Stage from, Stage to) {
    std::lock_guard lock(mu);
    if (stage != from) return false;
    stage = to;
    return true;
  }
  // Ends the wait for the handshake; the first word counts.
  void Settle(std::shared_ptr<Stream::Core> s, std::optional<base::Error> e) {
    {
      std::lock_guard lock(mu);
      if (stream || error) return;
      stream = std::move(s);
      error = std::move(e);
    }
    cv.notify_all();
  }
  // The peer's side ended before the handshake completed.
  void PeerEnded(bool by_reset) {
    {
      std::lock_guard lock(mu);
      peer_reset = peer_reset || by_reset;
    }
    Settle(nullptr, base::Error(ErrConnectionReset));
  }
  void ReleasePending() {
    if (pending.exchange(false)) --fwd->pending;
  }

  base::Result<void> LetSynThrough();
  base::Result<std::shared_ptr<Stream::Core>> AwaitHandshake(const base::Context& ctx);
  // Once the wait is over, the flow stops pointing at the request.
  void Unhook();
  // Refuses an undecided flow: the peer gets the SYN's reset, and the flow is forgotten.
  void Refuse();
  // After a failed Accept: resets the peer unless it was reset already, and forgets the flow.
  void ResetPeer();
};

namespace {

std::shared_ptr<TCPRequest::State> RequestOf(const Flow& flow) {
  return std::static_pointer_cast<TCPRequest::State>(flow.request.lock());
}

// The reset that answers a flow's held SYN.
std::optional<base::Bytes> RefusalOf(const Flow& flow) {
  if (flow.held.empty()) return std::nullopt;
  const base::Bytes& syn = flow.held.front();
  auto ip = ParseIPv4(syn);
  auto segment = ip ? ParseTCP(syn, *ip) : std::nullopt;
  if (!segment) return std::nullopt;
  return ResetFor(*ip, *segment);
}

}  // namespace

base::Result<void> Forwarder::State::ListenLocked() {
  tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
  if (pcb == nullptr) return base::Fail(base::Error(ErrNoBuffers));
  tcp_bind_netif(pcb, iface->NetifLocked());
  const ip_addr_t address = detail::ToLwip(front);
  err_t err = tcp_bind(pcb, &address, kFrontPort);
  tcp_pcb* listening = err == ERR_OK
                           ? tcp_listen_with_backlog_and_err(pcb, TCP_DEFAULT_LISTEN_BACKLOG, &err)
                           : nullptr;
  if (listening == nullptr) {
    tcp_abort(pcb);
    return base::Fail(base::Error(ErrNoBuffers));
  }
  listener = listening;
  tcp_arg(listening, this);
  tcp_accept(listening, OnAccept);
  sys_timeout(kSweepMs, Sweep, this);
  return {};
}

tcp_pcb* Forwarder::State::ConnectionLocked(const net::AddrPort& stack_side) const {
  netif* n = iface->NetifLocked();
  if (n == nullptr) return nullptr;
  tcp_pcb* found = nullptr;
  detail::ForEachConnectionLocked(netif_get_index(n), [&](tcp_pcb* pcb) {
    if (pcb->local_port == kFrontPort && pcb->state != TIME_WAIT &&
        pcb->remote_port == stack_side.Port() &&
        detail::FromLwip(pcb->remote_ip) == stack_side.Addr()) {
      found = pcb;
    }
  });
  return found;
}

void Forwarder::State::InjectTCP(base::ByteView packet, const IPv4Header& ip) {
  auto segment = ParseTCP(packet, ip);
  if (!segment) return;
  const net::AddrPort peer(ip.src, segment->ports.src);
  const net::AddrPort destination(ip.dst, segment->ports.dst);
  const uint8_t flags = segment->flags;
  const bool opening = (flags & (kTcpSyn | kTcpAck | kTcpRst)) == kTcpSyn;
  std::shared_ptr<TCPRequest> request;
  std::optional<base::Bytes> reset;
  {
    CoreLock core;
    std::optional<PacketBuffer> in;
    // The request of an open flow whose Accept still waits for the handshake.
    std::shared_ptr<TCPRequest::State> handshaking;
    net::AddrPort stack_side;
    {
      std::lock_guard lock(flows_mu);
      if (closed) return;
      Flow* flow = tcp.FindByPeer(peer, destination);
      // A new connection on the ports of one the stack has finished with.
      if (flow != nullptr && flow->phase == Flow::Phase::kOpen && opening &&
          ConnectionLocked(flow->StackSide()) == nullptr) {
        tcp.Unlink(flow);
        flow = nullptr;
      }
      if (flow != nullptr && flow->phase == Flow::Phase::kOpen) {
        in = TranslateIn(packet, ip, *flow);
        handshaking = RequestOf(*flow);
        stack_side = flow->StackSide();
      } else if (flow != nullptr) {
        // Held: the SYN is kept already; a reset means the peer gave up.
        if (flags & kTcpRst) {
          if (auto waiting = RequestOf(*flow)) {
            waiting->ReleasePending();
            waiting->PeerEnded(true);
          }
          tcp.Remove(flow);
        }
      } else if (opening) {
        if (pending >= options.max_pending) return;
        Flow* added = tcp.Add(peer, destination);
        if (added == nullptr) return;
        Hold(*added, packet, ip);
        ++pending;
        request = NewRequest<TCPRequest>(shared_from_this(), *added);
      } else if (!(flags & kTcpRst)) {
        reset = ResetFor(ip, *segment);
      }
    }
    if (in) iface->InjectLocked(std::move(*in));
    // The packet ended the connection in its handshake (a reset, say): Accept learns of it
    // now rather than at the next sweep.
    if (handshaking && ConnectionLocked(stack_side) == nullptr) {
      handshaking->PeerEnded((flags & kTcpRst) != 0);
    }
  }
  if (reset) Push(std::move(*reset));
  if (request && options.on_tcp) options.on_tcp(std::move(request));
}

err_t Forwarder::State::OnAccept(void* arg, tcp_pcb* pcb, err_t err) {
  auto* self = static_cast<State*>(arg);
  if (self == nullptr || pcb == nullptr || err != ERR_OK) return ERR_VAL;
  std::shared_ptr<TCPRequest::State> request;
  {
    std::lock_guard lock(self->flows_mu);
    const Flow* flow = self->tcp.FindByStack({detail::FromLwip(pcb->remote_ip), pcb->remote_port});
    if (flow != nullptr) request = RequestOf(*flow);
  }
  if (request) {
    std::unique_lock lock(request->mu);
    if (!request->stream && !request->error) {
      request->stream = Stream::Core::AdoptLocked(pcb, self->iface.get(), true);
      lock.unlock();
      request->cv.notify_all();
      return ERR_OK;
    }
  }
  tcp_abort(pcb);
  return ERR_ABRT;
}

void Forwarder::State::Sweep(void* arg) {
  auto* self = static_cast<State*>(arg);
  self->SweepLocked();
  sys_timeout(kSweepMs, Sweep, self);
}

void Forwarder::State::SweepLocked() {
  netif* n = iface->NetifLocked();
  if (n == nullptr) return;
  std::unordered_set<uint64_t> live;
  detail::ForEachConnectionLocked(netif_get_index(n), [&](tcp_pcb* pcb) {
    if (pcb->local_port != kFrontPort) return;
    live.insert(FlowTable::Pack({detail::FromLwip(pcb->remote_ip), pcb->remote_port}));
  });
  std::lock_guard lock(flows_mu);
  tcp.RemoveIf([&](Flow& flow) {
    if (flow.phase != Flow::Phase::kOpen || live.contains(FlowTable::Pack(flow.StackSide()))) {
      return false;
    }
    if (auto request = RequestOf(flow)) {
      request->Settle(nullptr, base::Error(ErrConnectionReset));
    }
    return true;
  });
}

void Forwarder::State::StopTCPLocked() {
  sys_untimeout(Sweep, this);
  if (listener != nullptr) {
    tcp_arg(listener, nullptr);
    tcp_accept(listener, nullptr);
    tcp_close(listener);
    listener = nullptr;
  }
}

void Forwarder::State::EndTCPFlows() {
  std::vector<std::shared_ptr<TCPRequest::State>> waiting;
  {
    std::lock_guard lock(flows_mu);
    tcp.RemoveIf([&](Flow& flow) {
      if (auto request = RequestOf(flow)) {
        request->pending = false;
        waiting.push_back(std::move(request));
      }
      return true;
    });
    pending = 0;
  }
  for (auto& request : waiting) request->Settle(nullptr, base::Error(ErrClosed));
}

base::Result<void> TCPRequest::State::LetSynThrough() {
  CoreLock core;
  std::optional<PacketBuffer> syn;
  {
    std::lock_guard lock(fwd->flows_mu);
    Flow* flow = fwd->closed ? nullptr : fwd->tcp.FindByStack(stack_side);
    if (flow == nullptr || flow->id != flow_id || flow->phase != Flow::Phase::kHeld ||
        flow->held.empty()) {
      return base::Fail(base::Error(fwd->closed ? ErrClosed : ErrConnectionReset));
    }
    refusal = RefusalOf(*flow);
    flow->phase = Flow::Phase::kOpen;
    if (auto ip = ParseIPv4(flow->held.front())) {
      syn = fwd->TranslateIn(flow->held.front(), *ip, *flow);
    }
    flow->held.clear();
  }
  if (syn) fwd->iface->InjectLocked(std::move(*syn));
  // The stack answers a SYN it takes within the same call: without a connection now, it
  // dropped the SYN.
  if (fwd->ConnectionLocked(stack_side) == nullptr) {
    return base::Fail(base::Error(ErrConnectionReset));
  }
  return {};
}

base::Result<std::shared_ptr<Stream::Core>> TCPRequest::State::AwaitHandshake(
    const base::Context& ctx) {
  std::unique_lock lock(mu);
  if (!base::WaitUntil(lock, cv, ctx, [&] { return stream || error; })) {
    lock.unlock();
    {
      // Under the core lock, so that the handshake cannot complete in between: from now on
      // OnAccept refuses it.
      CoreLock core;
      Settle(nullptr, *ctx.Err());
    }
    lock.lock();
  }
  if (stream) return std::move(stream);
  return base::Fail(*error);
}

void TCPRequest::State::Unhook() {
  std::lock_guard lock(fwd->flows_mu);
  Flow* flow = fwd->tcp.FindByStack(stack_side);
  if (flow != nullptr && flow->id == flow_id) flow->request.reset();
}

void TCPRequest::State::Refuse() {
  {
    std::lock_guard lock(fwd->flows_mu);
    Flow* flow = fwd->tcp.FindByStack(stack_side);
    if (flow != nullptr && flow->id == flow_id && flow->phase == Flow::Phase::kHeld) {
      refusal = RefusalOf(*flow);
      fwd->tcp.Remove(flow);
    } else {
      refusal.reset();
    }
  }
  {
    std::lock_guard lock(mu);
    peer_reset = true;
  }
  if (refusal) fwd->Push(*refusal);
}

void TCPRequest::State::ResetPeer() {
  CoreLock core;
  bool ours = false;
  {
    std::lock_guard lock(fwd->flows_mu);
    const Flow* flow = fwd->closed ? nullptr : fwd->tcp.FindByStack(stack_side);
    ours = flow != nullptr && flow->id == flow_id;
  }
  bool reset_already = false;
  {
    std::lock_guard lock(mu);
    reset_already = std::exchange(peer_reset, true);
  }
  // Aborted while the flow is still known, so that lwIP's reset finds its way to the peer
  // with the connection's own numbers; without a connection, the SYN's refusal does.
  if (tcp_pcb* pcb = ours ? fwd->ConnectionLocked(stack_side) : nullptr) {
    tcp_abort(pcb);
  } else if (!reset_already && refusal) {
    fwd->Push(*refusal);
  }
  if (!ours) return;
  std::lock_guard lock(fwd->flows_mu);
  if (Flow* flow = fwd->tcp.FindByStack(stack_side); flow != nullptr && flow->id == flow_id) {
    fwd->tcp.Remove(flow);
  }
}

TCPRequest::~TCPRequest() { Reset(); }
const net::AddrPort& TCPRequest::Source() const { return state_->source; }
const net::AddrPort& TCPRequest::Destination() const { return state_->destination; }

base::Result<std::shared_ptr<Stream>> TCPRequest::Accept(const base::Context& ctx) {
  using Stage = State::Stage;
  State& st = *state_;
  if (!st.Advance(Stage::kUndecided, Stage::kAccepting)) {
    return base::Fail(base::Error("netstack: request decided already"));
  }
  auto through = st.LetSynThrough();
  auto stream = through ? st.AwaitHandshake(ctx) : base::Fail(through.error());
  st.ReleasePending();
  st.Unhook();
  st.Advance(Stage::kAccepting, stream ? Stage::kAccepted : Stage::kEnded);
  if (!stream) {
    if (ctx.Done()) st.ResetPeer();
    return base::Fail(stream.error());
  }
  return std::make_shared<Stream>(std::move(*stream));
}

void TCPRequest::Reset() {
  using Stage = State::Stage;
  State& st = *state_;
  if (st.Advance(Stage::kUndecided, Stage::kEnded)) {
    st.ReleasePending();
    st.Refuse();
  } else if (st.At(Stage::kEnded)) {
    st.ResetPeer();
  }
}

}  // namespace tarn::netstack
