#include "internal/netstack/forwarder.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_set>

extern "C" {
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip/timeouts.h"
}

#include "internal/netstack/errors.h"
#include "internal/netstack/flow_table.h"
#include "internal/netstack/interface.h"
#include "internal/netstack/ipv4.h"
#include "internal/netstack/lwip_glue.h"
#include "internal/netstack/stack.h"
#include "internal/netstack/stream_core.h"
#include "internal/netstack/udp_core.h"
#include "internal/base/wait.h"

namespace tarn::netstack {
namespace {

using detail::CoreLock;
using detail::Flow;
using detail::FlowTable;
using detail::PacketBuffer;

// The port of the front's listener and of every UDP flow's endpoint on the stack's side.
constexpr uint16_t kFrontPort = 1;
// How often flows whose connection lwIP has finished with are forgotten.
constexpr u32_t kSweepMs = 2000;
// Datagrams a new UDP flow holds until its handler decides.
constexpr size_t kHeldDatagrams = 16;
// Later fragments of the stack's packets remembered at once.
constexpr size_t kFragmentMemory = 256;

// Fronts take addresses from the reserved 240.0.0.0/4 (after the route interface's): they
// never leave the stack, so they can clash with nothing outside it.
base::Result<std::shared_ptr<Interface>> CreateFrontInterface(int mtu, Interface::OutputFn out) {
  static std::mutex mu;
  static uint32_t next = 2;
  std::lock_guard lock(mu);
  for (uint32_t tries = 0; tries < (1u << 20); ++tries) {
    const uint32_t n = next;
    next = next >= 0x0ffffffe ? 2 : next + 1;
    const net::Addr addr = net::Addr::V4(
        {uint8_t(0xf0 | n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    auto iface = Interface::Create({addr, mtu, out});
    if (iface || !base::Is(iface.error(), ErrAddressInUse)) return iface;
  }
  return base::Fail(base::Error(ErrAddressInUse));
}

}  // namespace

struct TCPRequest::State {
  std::shared_ptr<Forwarder::State> fwd;
  net::AddrPort source, destination, stack_side;
  // Forwarder lock: whether this request still counts as pending.
  bool counted = true;

  std::mutex mu;
  std::condition_variable cv;
  bool decided = false;
  bool abandoned = false;
  std::shared_ptr<Stream::Core> stream;
  std::optional<base::Error> error;

  void Settle(std::shared_ptr<Stream::Core> s, std::optional<base::Error> e) {
    {
      std::lock_guard lock(mu);
      if (stream || error) return;
      stream = std::move(s);
      error = std::move(e);
    }
    cv.notify_all();
  }
};

struct UDPRequest::State {
  std::shared_ptr<Forwarder::State> fwd;
  net::AddrPort source, destination, stack_side;
  // Forwarder lock.
  bool decided = false;
};

// Locks: the core lock, then mu. Nothing may hold mu while handing a packet to the stack,
// since the stack answers (OnStackOutput, OnAccept) within the same call.
struct Forwarder::State : std::enable_shared_from_this<Forwarder::State> {
  Options options;
  std::shared_ptr<Interface> iface;
  net::Addr front;
  PacketQueue outbound;
  tcp_pcb* listener = nullptr;  // core lock

  std::mutex mu;
  bool closed = false;
  FlowTable tcp, udp;
  size_t pending = 0;
  // Later fragments of a datagram from the stack carry no ports: their source, by the
  // fragment's destination and id.
  std::map<uint64_t, net::Addr> fragments;

  explicit State(Options o) : options(std::move(o)), outbound(options.queue_capacity) {}

  void Inject(base::ByteView packet);
  void InjectTCP(base::ByteView packet, const IPv4Header& ip);
  void InjectUDP(base::ByteView packet, const IPv4Header& ip);
  void OnStackOutput(base::Bytes packet);
  void Push(base::Bytes packet) {
    if (outbound.TryPush(std::move(packet)) && options.notify) options.notify();
  }
  std::optional<PacketBuffer> TranslateIn(base::ByteView packet, const IPv4Header& ip,
                                          const Flow& flow);
  bool LiveLocked(const Flow& flow);
  void AbortLocked(const net::AddrPort& stack_side);
  void ReleasePendingLocked(TCPRequest::State& request) {
    if (request.counted) --pending;
    request.counted = false;
  }
  void Close();

  static err_t OnAccept(void* arg, tcp_pcb* pcb, err_t err);
  static void Sweep(void* arg);
  void SweepLocked();
};

namespace {

std::shared_ptr<TCPRequest::State> TCPRequestOf(const Flow& flow) {
  return std::static_pointer_cast<TCPRequest::State>(flow.request.lock());
}

// A request for a new flow, which the flow refers to while it waits.
template <class Request>
std::shared_ptr<Request> NewRequest(std::shared_ptr<Forwarder::State> fwd, Flow& flow) {
  auto state = std::make_shared<typename Request::State>();
  state->fwd = std::move(fwd);
  state->source = flow.peer;
  state->destination = flow.destination;
  state->stack_side = flow.StackSide();
  flow.request = state;
  return std::make_shared<Request>(std::move(state));
}

void Hold(Flow& flow, base::ByteView packet, const IPv4Header& ip) {
  flow.held.emplace_back(packet.begin(), packet.begin() + ptrdiff_t(ip.total_len));
}

uint64_t FragmentKey(const net::Addr& dst, uint16_t id) { return FlowTable::Pack({dst, id}); }

// Calls fn for each lwIP connection of the interface's front listener.
template <class Fn>
void ForEachFrontPcb(netif* n, Fn fn) {
  const u8_t index = netif_get_index(n);
  for (tcp_pcb* list : {tcp_active_pcbs, tcp_tw_pcbs}) {
    for (tcp_pcb* pcb = list; pcb != nullptr; pcb = pcb->next) {
      if (pcb->netif_idx == index && pcb->local_port == kFrontPort) fn(pcb);
    }
  }
}

}  // namespace

std::optional<PacketBuffer> Forwarder::State::TranslateIn(base::ByteView packet,
                                                          const IPv4Header& ip, const Flow& flow) {
  PacketBuffer buf(packet.first(ip.total_len));
  if (!buf) return std::nullopt;
  RewriteIPv4(buf.Bytes(), ip, flow.StackSide(), {front, kFrontPort});
  return buf;
}

void Forwarder::State::Inject(base::ByteView packet) {
  auto ip = ParseIPv4(packet);
  if (!ip || ip->IsFragment() || ip->src == front) return;
  if (ip->protocol == kProtoTCP) InjectTCP(packet, *ip);
  if (ip->protocol == kProtoUDP) InjectUDP(packet, *ip);
}

bool Forwarder::State::LiveLocked(const Flow& flow) {
  bool live = false;
  netif* n = iface->NetifLocked();
  if (n == nullptr) return false;
  const u8_t index = netif_get_index(n);
  for (tcp_pcb* pcb = tcp_active_pcbs; pcb != nullptr; pcb = pcb->next) {
    if (pcb->netif_idx == index && pcb->local_port == kFrontPort &&
        pcb->remote_port == flow.stack_port &&
        detail::FromLwip(pcb->remote_ip) == flow.peer.addr()) {
      live = true;
    }
  }
  return live;
}

void Forwarder::State::InjectTCP(base::ByteView packet, const IPv4Header& ip) {
  auto tcp_header = ParseTCP(packet, ip);
  if (!tcp_header) return;
  const net::AddrPort peer(ip.src, tcp_header->ports.src);
  const net::AddrPort destination(ip.dst, tcp_header->ports.dst);
  const uint8_t flags = tcp_header->flags;
  const bool opening = (flags & (kTcpSyn | kTcpAck | kTcpRst)) == kTcpSyn;
  std::shared_ptr<TCPRequest> request;
  std::optional<base::Bytes> reset;
  {
    CoreLock core;
    std::optional<PacketBuffer> in;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      Flow* flow = tcp.FindByPeer(peer, destination);
      // A new connection on the ports of one the stack has finished with.
      if (flow != nullptr && flow->phase == Flow::Phase::kOpen && opening && !LiveLocked(*flow)) {
        tcp.Unlink(flow);
        flow = nullptr;
      }
      if (flow != nullptr && flow->phase == Flow::Phase::kOpen) {
        in = TranslateIn(packet, ip, *flow);
      } else if (flow != nullptr) {
        // Held: the SYN is kept already; a reset means the peer gave up.
        if (flags & kTcpRst) {
          if (auto req = TCPRequestOf(*flow)) {
            ReleasePendingLocked(*req);
            req->Settle(nullptr, base::Error(ErrConnectionReset));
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
        reset = ResetFor(ip, *tcp_header);
      }
    }
    if (in) iface->InjectLocked(std::move(*in));
  }
  if (reset) Push(std::move(*reset));
  if (request && options.on_tcp) options.on_tcp(std::move(request));
}

void Forwarder::State::InjectUDP(base::ByteView packet, const IPv4Header& ip) {
  auto ports = ParsePorts(packet, ip);
  if (!ports || ip.total_len < ip.header_len + 8) return;
  const net::AddrPort peer(ip.src, ports->src);
  const net::AddrPort destination(ip.dst, ports->dst);
  std::shared_ptr<UDPRequest> request;
  {
    CoreLock core;
    std::optional<PacketBuffer> in;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      Flow* flow = udp.FindByPeer(peer, destination);
      if (flow != nullptr && flow->phase == Flow::Phase::kOpen) {
        in = TranslateIn(packet, ip, *flow);
      } else if (flow != nullptr) {
        if (flow->held.size() < kHeldDatagrams) Hold(*flow, packet, ip);
      } else if (Flow* added = udp.Add(peer, destination)) {
        Hold(*added, packet, ip);
        request = NewRequest<UDPRequest>(shared_from_this(), *added);
      }
    }
    if (in) iface->InjectLocked(std::move(*in));
  }
  if (request && options.on_udp) options.on_udp(std::move(request));
}

void Forwarder::State::OnStackOutput(base::Bytes packet) {
  auto ip = ParseIPv4(packet);
  if (!ip || ip->src != front) return;
  net::AddrPort src, dst;
  {
    std::lock_guard lock(mu);
    const uint64_t fragment = FragmentKey(ip->dst, ip->id);
    if (ip->fragment_offset != 0) {
      auto it = fragments.find(fragment);
      if (it == fragments.end()) return;
      src = {it->second, 0};
      dst = {ip->dst, 0};
      if (!ip->more_fragments) fragments.erase(it);
    } else {
      auto ports = ParsePorts(packet, *ip);
      if (!ports || ports->src != kFrontPort) return;
      FlowTable& table = ip->protocol == kProtoTCP ? tcp : udp;
      Flow* flow = table.FindByStack({ip->dst, ports->dst});
      if (flow == nullptr) return;
      src = flow->destination;
      dst = flow->peer;
      if (ip->more_fragments) {
        if (fragments.size() >= kFragmentMemory) fragments.clear();
        fragments[fragment] = src.addr();
      }
    }
  }
  RewriteIPv4(packet, *ip, src, dst);
  Push(std::move(packet));
}

err_t Forwarder::State::OnAccept(void* arg, tcp_pcb* pcb, err_t err) {
  auto* self = static_cast<State*>(arg);
  if (self == nullptr || pcb == nullptr || err != ERR_OK) return ERR_VAL;
  std::shared_ptr<TCPRequest::State> request;
  {
    std::lock_guard lock(self->mu);
    const Flow* flow = self->tcp.FindByStack({detail::FromLwip(pcb->remote_ip), pcb->remote_port});
    if (flow != nullptr) request = TCPRequestOf(*flow);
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

void Forwarder::State::AbortLocked(const net::AddrPort& stack_side) {
  netif* n = iface->NetifLocked();
  if (n == nullptr) return;
  tcp_pcb* found = nullptr;
  ForEachFrontPcb(n, [&](tcp_pcb* pcb) {
    if (pcb->state != TIME_WAIT && pcb->remote_port == stack_side.port() &&
        detail::FromLwip(pcb->remote_ip) == stack_side.addr()) {
      found = pcb;
    }
  });
  if (found != nullptr) tcp_abort(found);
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
  ForEachFrontPcb(n, [&](tcp_pcb* pcb) {
    live.insert(FlowTable::Pack({detail::FromLwip(pcb->remote_ip), pcb->remote_port}));
  });
  std::lock_guard lock(mu);
  tcp.RemoveIf([&](Flow& flow) {
    if (flow.phase != Flow::Phase::kOpen || live.contains(FlowTable::Pack(flow.StackSide()))) {
      return false;
    }
    if (auto req = TCPRequestOf(flow)) req->Settle(nullptr, base::Error(ErrConnectionReset));
    return true;
  });
}

void Forwarder::State::Close() {
  {
    CoreLock core;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      closed = true;
    }
    sys_untimeout(Sweep, this);
    if (listener != nullptr) {
      tcp_arg(listener, nullptr);
      tcp_accept(listener, nullptr);
      tcp_close(listener);
      listener = nullptr;
    }
  }
  iface->Close();
  std::vector<std::shared_ptr<TCPRequest::State>> waiting;
  {
    std::lock_guard lock(mu);
    tcp.RemoveIf([&](Flow& flow) {
      if (auto req = TCPRequestOf(flow)) {
        req->counted = false;
        waiting.push_back(std::move(req));
      }
      return true;
    });
    udp.Clear();
    fragments.clear();
    pending = 0;
  }
  for (auto& req : waiting) req->Settle(nullptr, base::Error(ErrClosed));
  outbound.Close();
}

base::Result<std::shared_ptr<Forwarder>> Forwarder::Create(Options options) {
  auto state = std::make_shared<State>(std::move(options));
  State* raw = state.get();
  auto iface = CreateFrontInterface(state->options.mtu,
                                    [raw](base::Bytes p) { raw->OnStackOutput(std::move(p)); });
  if (!iface) return base::Fail(iface.error());
  state->iface = std::move(*iface);
  state->front = state->iface->Address();
  std::shared_ptr<Forwarder> forwarder(new Forwarder(state));
  CoreLock core;
  tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
  if (pcb == nullptr) return base::Fail(base::Error(ErrNoBuffers));
  tcp_bind_netif(pcb, state->iface->NetifLocked());
  const ip_addr_t front = detail::ToLwip(state->front);
  err_t err = tcp_bind(pcb, &front, kFrontPort);
  tcp_pcb* listening = err == ERR_OK
                           ? tcp_listen_with_backlog_and_err(pcb, TCP_DEFAULT_LISTEN_BACKLOG, &err)
                           : nullptr;
  if (listening == nullptr) {
    tcp_abort(pcb);
    return base::Fail(base::Error(ErrNoBuffers));
  }
  state->listener = listening;
  tcp_arg(listening, raw);
  tcp_accept(listening, State::OnAccept);
  sys_timeout(kSweepMs, State::Sweep, raw);
  return forwarder;
}

Forwarder::~Forwarder() { Close(); }
void Forwarder::Inject(base::ByteView packet) { state_->Inject(packet); }
PacketQueue& Forwarder::Outbound() { return state_->outbound; }
void Forwarder::Close() { state_->Close(); }

TCPRequest::~TCPRequest() { Reset(); }
const net::AddrPort& TCPRequest::Source() const { return state_->source; }
const net::AddrPort& TCPRequest::Destination() const { return state_->destination; }

base::Result<std::shared_ptr<Stream>> TCPRequest::Accept(const base::Context& ctx) {
  State& st = *state_;
  Forwarder::State& fwd = *st.fwd;
  {
    std::lock_guard lock(st.mu);
    if (st.decided) return base::Fail(base::Error("netstack: request decided already"));
    st.decided = true;
  }
  {
    CoreLock core;
    std::optional<PacketBuffer> syn;
    {
      std::lock_guard lock(fwd.mu);
      Flow* flow = fwd.closed ? nullptr : fwd.tcp.FindByStack(st.stack_side);
      if (flow == nullptr || flow->phase != Flow::Phase::kHeld || flow->held.empty()) {
        fwd.ReleasePendingLocked(st);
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
  auto settle = [&] {
    std::lock_guard lock(fwd.mu);
    fwd.ReleasePendingLocked(st);
  };
  std::unique_lock lock(st.mu);
  const bool done = base::WaitUntil(lock, st.cv, ctx, [&] { return st.stream || st.error; });
  if (!done) {
    lock.unlock();
    CoreLock core;
    lock.lock();
    if (!st.stream && !st.error) {
      st.abandoned = true;
      st.error = *ctx.Err();
      fwd.AbortLocked(st.stack_side);
    }
  }
  auto stream = std::move(st.stream);
  auto error = st.error;
  lock.unlock();
  settle();
  if (stream) return std::make_shared<Stream>(std::move(stream));
  return base::Fail(*error);
}

void TCPRequest::Reset() {
  State& st = *state_;
  Forwarder::State& fwd = *st.fwd;
  {
    std::lock_guard lock(st.mu);
    if (st.decided) return;
    st.decided = true;
  }
  std::optional<base::Bytes> reset;
  {
    std::lock_guard lock(fwd.mu);
    fwd.ReleasePendingLocked(st);
    Flow* flow = fwd.tcp.FindByStack(st.stack_side);
    if (flow != nullptr && flow->phase == Flow::Phase::kHeld && !flow->held.empty()) {
      const base::Bytes& syn = flow->held.front();
      if (auto ip = ParseIPv4(syn)) {
        if (auto tcp = ParseTCP(syn, *ip)) reset = ResetFor(*ip, *tcp);
      }
      fwd.tcp.Remove(flow);
    }
  }
  if (reset) fwd.Push(std::move(*reset));
}

UDPRequest::~UDPRequest() {
  State& st = *state_;
  std::lock_guard lock(st.fwd->mu);
  if (st.decided) return;
  st.decided = true;
  if (Flow* flow = st.fwd->udp.FindByStack(st.stack_side)) st.fwd->udp.Remove(flow);
}

const net::AddrPort& UDPRequest::Source() const { return state_->source; }
const net::AddrPort& UDPRequest::Destination() const { return state_->destination; }

base::Result<std::shared_ptr<UDPConn>> UDPRequest::Accept() {
  State& st = *state_;
  Forwarder::State* fwd = st.fwd.get();
  CoreLock core;
  std::vector<PacketBuffer> held;
  uint64_t flow_id = 0;
  {
    std::lock_guard lock(fwd->mu);
    if (st.decided) return base::Fail(base::Error("netstack: request decided already"));
    st.decided = true;
    Flow* flow = fwd->closed ? nullptr : fwd->udp.FindByStack(st.stack_side);
    if (flow == nullptr || flow->phase != Flow::Phase::kHeld) {
      return base::Fail(base::Error(ErrClosed));
    }
    flow->phase = Flow::Phase::kOpen;
    flow_id = flow->id;
    for (const auto& p : flow->held) {
      if (auto ip = ParseIPv4(p)) {
        if (auto buf = fwd->TranslateIn(p, *ip, *flow)) held.push_back(std::move(*buf));
      }
    }
    flow->held.clear();
  }
  UDPConn::Core::Options options;
  options.port = kFrontPort;
  options.remote = st.stack_side;
  options.share_port = true;
  options.on_close = [fwd, side = st.stack_side, flow_id] {
    std::lock_guard lock(fwd->mu);
    if (Flow* flow = fwd->udp.FindByStack(side); flow != nullptr && flow->id == flow_id) {
      fwd->udp.Remove(flow);
    }
  };
  auto conn = UDPConn::Core::OpenLocked(fwd->iface.get(), std::move(options));
  if (!conn) {
    std::lock_guard lock(fwd->mu);
    if (Flow* flow = fwd->udp.FindByStack(st.stack_side)) fwd->udp.Remove(flow);
    return base::Fail(conn.error());
  }
  for (auto& buf : held) fwd->iface->InjectLocked(std::move(buf));
  return std::make_shared<UDPConn>(std::move(*conn));
}

}  // namespace tarn::netstack
