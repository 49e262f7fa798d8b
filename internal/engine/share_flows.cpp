/*
 * Carries forwarded flows between the user-space stack and outside sockets, with one copying loop
 * for each direction. Contexts are nested: the object's own context, then the current round, then
 * one for each flow, so cancelling an outer one stops the reads and writes beneath it. A handler
 * takes the round first and reads the switch second, while SetSharing stores the switch first and
 * replaces the round second; a flow starting during a switch-off therefore either sees it off or
 * holds the round that is cancelled.
 */
#include "internal/engine/share_flows.h"

#include "internal/base/task.h"
#include "internal/engine/outside.h"

namespace tarn::engine {
namespace {

constexpr size_t kTCPBuffer = 32 * 1024;
constexpr size_t kUDPBuffer = 65535;

// Copies one direction of a TCP flow until its source ends (then the destination's sending
// side is closed) or fails (then the whole flow ends).
template <class Source, class Sink>
void CopyTCP(const base::Context& ctx, const base::CancelFn& end_flow, Source read, Sink write,
             std::function<void()> close_write, std::atomic<uint64_t>& counter) {
  std::vector<uint8_t> buf(kTCPBuffer);
  for (;;) {
    auto n = read(ctx, std::span(buf));
    if (!n) break;
    // The stream ended in order, so only this direction stops; end_flow is not called and the
    // other one may go on.
    if (*n == 0) {
      close_write();
      return;
    }
    if (!write(ctx, base::ByteView(buf.data(), *n))) break;
    counter += *n;
  }
  end_flow();
}

// Copies one direction of a UDP flow until no datagram came for `idle` or a write fails; then
// ends the flow, which ends the other direction too.
template <class Source, class Sink>
void CopyUDP(const base::Context& ctx, const base::CancelFn& end_flow, base::Clock& clock,
             base::Duration idle, Source read, Sink write, std::atomic<uint64_t>& counter) {
  std::vector<uint8_t> buf(kUDPBuffer);
  for (;;) {
    // A new deadline for each read, so a datagram starts the idle time of its direction again.
    auto [read_ctx, stop] = base::WithTimeout(ctx, idle, clock);
    auto n = read(read_ctx, std::span(buf));
    stop();
    if (!n) break;
    counter += *n;
    if (!write(base::ByteView(buf.data(), *n))) break;
  }
  end_flow();
}

}  // namespace

SharedTUN::Flows::Flows(SharedTUNOptions o, std::pair<base::Context, base::CancelFn> life)
    : options(o),
      clock(o.clock != nullptr ? *o.clock : base::RealClock()),
      ctx(std::move(life.first)),
      cancel(std::move(life.second)),
      round_(base::WithCancel(ctx)) {}

SharedTUN::Flows::~Flows() { cancel(); }

void SharedTUN::Flows::SetSharing(bool on) {
  sharing.store(on);
  if (on) return;
  base::CancelFn end_round;
  {
    // Only the swap happens under the lock; the old round is cancelled after it is released, so
    // whatever cancelling sets off cannot wait on mu_ held here.
    std::lock_guard lock(mu_);
    end_round = std::exchange(round_, base::WithCancel(ctx)).second;
  }
  end_round();
}

base::Context SharedTUN::Flows::Round() {
  std::lock_guard lock(mu_);
  return round_.first;
}

void SharedTUN::Flows::HandleTCP(std::shared_ptr<netstack::TCPRequest> request) {
  // The dial can take up to dial_limit, so it runs in a task of its own. The task holds a
  // reference to this object, which keeps the counters and options alive until it ends.
  base::StartTask("share tcp", [self = shared_from_this(), request = std::move(request)] {
    // Taken before the switch is read: a flow that sees sharing on ends when it goes off.
    const base::Context round = self->Round();
    if (!self->sharing.load()) {
      request->Reset();
      return;
    }
    auto [dial_ctx, stop_dial] = base::WithTimeout(round, self->options.dial_limit);
    auto dialed = OutsideConn::DialTCP(dial_ctx, request->Destination());
    stop_dial();
    if (!dialed) {
      request->Reset();
      return;
    }
    std::shared_ptr<OutsideConn> out = std::move(*dialed);
    auto [accept_ctx, stop_accept] = base::WithTimeout(round, self->options.accept_limit);
    // The peer's handshake is completed only after the outside dial succeeded, so a refused
    // destination reaches the peer as a reset and not as an opened connection.
    auto inside = request->Accept(accept_ctx);
    stop_accept();
    if (!inside) {
      // The peer's side failed after the outside dial: the peer is reset and the outside
      // connection closed at once.
      request->Reset();
      out.reset();
      return;
    }
    ++self->open;
    ++self->total;
    self->PipeTCP(round, std::move(*inside), std::move(out));
    --self->open;
  });
}

void SharedTUN::Flows::PipeTCP(const base::Context& round, std::shared_ptr<netstack::Stream> in,
                               std::shared_ptr<OutsideConn> out) {
  auto [flow_ctx, end_flow] = base::WithCancel(round);
  // Both directions share flow_ctx: a failure in one cancels it and wakes the other.
  auto upstream = base::StartTask("share tcp up", [=, self = shared_from_this()] {
    CopyTCP(
        flow_ctx, end_flow,
        [&](const base::Context& c, std::span<uint8_t> b) { return in->Read(c, b); },
        [&](const base::Context& c, base::ByteView b) { return out->Write(c, b); },
        [&] { out->CloseWrite(); }, self->rx);
  });
  CopyTCP(
      flow_ctx, end_flow,
      [&](const base::Context& c, std::span<uint8_t> b) { return out->Read(c, b); },
      [&](const base::Context& c, base::ByteView b) { return in->Write(c, b); },
      [&] { (void)in->CloseWrite(); }, tx);
  // Neither connection is closed before both copies are done, as each copy uses both.
  upstream.Wait();
  end_flow();
  in->Close();
  out.reset();
}

void SharedTUN::Flows::HandleUDP(std::shared_ptr<netstack::UDPRequest> request) {
  const base::Context round = Round();
  if (!sharing.load()) return;
  auto inside = request->Accept();
  if (!inside) return;
  std::shared_ptr<netstack::UDPConn> in = std::move(*inside);
  // A UDP connect does not wait for the network, so this is done without a task.
  auto outside = OutsideConn::DialUDP(request->Destination());
  if (!outside) {
    in->Close();
    return;
  }
  std::shared_ptr<OutsideConn> out = std::move(*outside);
  ++open;
  ++total;
  const base::Duration idle =
      request->Destination().Port() == 53 ? options.dns_idle : options.udp_idle;
  base::StartTask("share udp", [self = shared_from_this(), round, in, out, idle] {
    auto [flow_ctx, end_flow] = base::WithCancel(round);
    auto upstream = base::StartTask("share udp up", [=] {
      CopyUDP(
          flow_ctx, end_flow, self->clock, idle,
          [&](const base::Context& c, std::span<uint8_t> b) { return in->Read(c, b); },
          [&](base::ByteView b) { return out->Write(flow_ctx, b); }, self->rx);
    });
    CopyUDP(
        flow_ctx, end_flow, self->clock, idle,
        [&](const base::Context& c, std::span<uint8_t> b) { return out->Read(c, b); },
        [&](base::ByteView b) { return in->Write(b); }, self->tx);
    upstream.Wait();
    end_flow();
    in->Close();
    --self->open;
  });
}

}  // namespace tarn::engine
