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
  // Whether the request still holds one of the forwarder's pending places.
  std::atomic<bool> pending = true;

  // Guards what follows.
  std::mutex mu;
  std::condition_variable cv;
  bool decided = false;
  // Accept gave up waiting: a handshake that completes now is aborted.
  bool abandoned = false;
  std::shared_ptr<Stream::Core> stream;
  std::optional<base::Error> error;

  // Marks the request decided; false when it was already.
  bool Decide() {
    std::lock_guard lock(mu);
    return !std::exchange(decided, true);
  }
  // Ends the wait for the handshake, with the connection or an error; the first word counts.
  void Settle(std::shared_ptr<Stream::Core> s, std::optional<base::Error> e) {
    {
      std::lock_guard lock(mu);
      if (stream || error) return;
      stream = std::move(s);
      error = std::move(e);
    }
    cv.notify_all();
  }
  void ReleasePending() {
    if (pending.exchange(false)) --fwd->pending;
  }
  base::Result<std::shared_ptr<Stream::Core>> AwaitHandshake(const base::Context& ctx);
};

namespace {

std::shared_ptr<TCPRequest::State> RequestOf(const Flow& flow) {
  return std::static_pointer_cast<TCPRequest::State>(flow.request.lock());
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
        pcb->remote_port == stack_side.port() &&
        detail::FromLwip(pcb->remote_ip) == stack_side.addr()) {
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
      } else if (flow != nullptr) {
        // Held: the SYN is kept already; a reset means the peer gave up.
        if (flags & kTcpRst) {
          if (auto waiting = RequestOf(*flow)) {
            waiting->ReleasePending();
            waiting->Settle(nullptr, base::Error(ErrConnectionReset));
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
    if (!request->abandoned && !request->stream && !request->error) {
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

base::Result<std::shared_ptr<Stream::Core>> TCPRequest::State::AwaitHandshake(
    const base::Context& ctx) {
  std::unique_lock lock(mu);
  if (!base::WaitUntil(lock, cv, ctx, [&] { return stream || error; })) {
    // Gave up: a connection under way is aborted, one that completes later refused.
    lock.unlock();
    CoreLock core;
    lock.lock();
    if (!stream && !error) {
      abandoned = true;
      error = *ctx.Err();
      if (tcp_pcb* pcb = fwd->ConnectionLocked(stack_side)) tcp_abort(pcb);
    }
  }
  if (stream) return std::move(stream);
  return base::Fail(*error);
}

TCPRequest::~TCPRequest() { Reset(); }
const net::AddrPort& TCPRequest::Source() const { return state_->source; }
const net::AddrPort& TCPRequest::Destination() const { return state_->destination; }

base::Result<std::shared_ptr<Stream>> TCPRequest::Accept(const base::Context& ctx) {
  State& st = *state_;
  Forwarder::State& fwd = *st.fwd;
  if (!st.Decide()) return base::Fail(base::Error("netstack: request decided already"));
  // Lets the held SYN through to the front's listener.
  {
    CoreLock core;
    std::optional<PacketBuffer> syn;
    {
      std::lock_guard lock(fwd.flows_mu);
      Flow* flow = fwd.closed ? nullptr : fwd.tcp.FindByStack(st.stack_side);
      if (flow == nullptr || flow->phase != Flow::Phase::kHeld || flow->held.empty()) {
        st.ReleasePending();
        return base::Fail(base::Error(fwd.closed ? ErrClosed : ErrConnectionReset));
      }
      flow->phase = Flow::Phase::kOpen;
      if (auto ip = ParseIPv4(flow->held.front())) {
        syn = fwd.TranslateIn(flow->held.front(), *ip, *flow);
      }
      flow->held.clear();
    }
    if (syn) fwd.iface->InjectLocked(std::move(*syn));
  }
  auto stream = st.AwaitHandshake(ctx);
  st.ReleasePending();
  if (!stream) return base::Fail(stream.error());
  return std::make_shared<Stream>(std::move(*stream));
}

void TCPRequest::Reset() {
  State& st = *state_;
  Forwarder::State& fwd = *st.fwd;
  if (!st.Decide()) return;
  st.ReleasePending();
  std::optional<base::Bytes> reset;
  {
    std::lock_guard lock(fwd.flows_mu);
    Flow* flow = fwd.tcp.FindByStack(st.stack_side);
    if (flow != nullptr && flow->phase == Flow::Phase::kHeld && !flow->held.empty()) {
      const base::Bytes& syn = flow->held.front();
      if (auto ip = ParseIPv4(syn)) {
        if (auto segment = ParseTCP(syn, *ip)) reset = ResetFor(*ip, *segment);
      }
      fwd.tcp.Remove(flow);
    }
  }
  if (reset) fwd.Push(std::move(*reset));
}

}  // namespace tarn::netstack
