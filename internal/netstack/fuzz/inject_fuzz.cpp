// Fuzz target over the ways a peer's packets enter the user-space stack: an interface's
// Inject, for IPv4 and for IPv6 (each interface with a TCP listener on port 80 and a UDP
// endpoint on port 53, so that packets get past the ports), and the sharing front's Inject
// (its new flows refused, abandoned or kept at once). The first byte chooses the way in
// (bits 0-1), whether the checksums are made to hold (bit 2, so that the stack looks past
// them) and whether the rest is one packet or a run of packets each after a two-byte length
// (bit 3). Packets to an interface get its address as destination. What the stack answers
// is dropped; nothing leaves the process. Built for libFuzzer, or with replay_main.cpp as a
// plain program.
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "internal/netstack/forwarder.h"
#include "internal/netstack/interface.h"
#include "internal/netstack/network.h"
#include "internal/netstack/packet_test.h"

namespace {

using namespace tarn;
using namespace tarn::netstack;

constexpr size_t kInputsPerStack = 256;
constexpr size_t kKeptFlows = 8;

const net::Addr kAddress4 = net::Addr::V4({100, 64, 0, 1});
const net::Addr kAddress6 = *net::ParseAddr("fd7a:115c:a1e0::1");

// Interfaces, endpoints and a front, made again every kInputsPerStack inputs so that what
// the stack keeps between packets stays bounded.
struct Harness {
  std::shared_ptr<Interface> iface4, iface6;
  std::vector<std::shared_ptr<Listener>> listeners;
  std::vector<std::shared_ptr<UDPConn>> endpoints;
  std::shared_ptr<Forwarder> front;
  std::deque<std::shared_ptr<TCPRequest>> held;
  std::deque<std::shared_ptr<UDPConn>> flows;
  size_t inputs = 0;
  size_t requests = 0;

  void Open() {
    for (auto* iface : {&iface4, &iface6}) {
      *iface = *Interface::Create({iface == &iface4 ? kAddress4 : kAddress6, 1420, nullptr});
      Network net(*iface);
      listeners.push_back(*net.ListenTCP({net::Addr(), 80}));
      endpoints.push_back(*net.ListenUDP({net::Addr(), 53}));
    }
    Forwarder::Options options;
    options.mtu = 1420;
    options.queue_capacity = 64;
    options.max_pending = 16;
    options.on_tcp = [this](std::shared_ptr<TCPRequest> request) { Decide(std::move(request)); };
    options.on_udp = [this](std::shared_ptr<UDPRequest> request) {
      if (auto flow = request->Accept()) flows.push_back(std::move(*flow));
      if (flows.size() > kKeptFlows) flows.pop_front();
    };
    front = *Forwarder::Create(std::move(options));
  }

  void Close() {
    held.clear();
    flows.clear();
    front.reset();
    listeners.clear();
    endpoints.clear();
    iface4->Close();
    iface6->Close();
  }

  // Refuses a new TCP flow, lets its SYN in and gives up at once, or keeps it undecided.
  void Decide(std::shared_ptr<TCPRequest> request) {
    switch (requests++ % 3) {
      case 0:
        request->Reset();
        break;
      case 1: {
        auto [ctx, cancel] = base::WithCancel(base::Context::Background());
        cancel();
        (void)request->Accept(ctx);
        break;
      }
      default:
        held.push_back(std::move(request));
        if (held.size() > kKeptFlows) held.pop_front();
        break;
    }
  }

  void Inject(uint8_t way, bool seal, base::Bytes packet) {
    if (way < 2 && !packet.empty()) {
      const bool v6 = way == 1;
      const size_t at = v6 ? 24 : 16;
      if (packet.size() >= at + (v6 ? 16 : 4) && packet[0] >> 4 == (v6 ? 6 : 4)) {
        auto dst = (v6 ? kAddress6 : kAddress4).Bytes();
        std::copy(dst.begin(), dst.end(), packet.begin() + ptrdiff_t(at));
      }
    }
    if (seal) testing::Seal(packet);
    switch (way) {
      case 0:
        iface4->Inject(packet);
        break;
      case 1:
        iface6->Inject(packet);
        break;
      default:
        front->Inject(packet);
        while (front->Outbound().TryPop()) {
        }
        break;
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness* h = [] {
    auto* harness = new Harness();
    harness->Open();
    return harness;
  }();
  if (size == 0) return 0;
  if (++h->inputs % kInputsPerStack == 0) {
    h->Close();
    h->Open();
  }
  const uint8_t control = data[0];
  const uint8_t way = control & 0x03;
  const bool seal = (control & 0x04) != 0;
  const bool run = (control & 0x08) != 0;
  const uint8_t* p = data + 1;
  size_t left = size - 1;
  if (!run) {
    h->Inject(way, seal, base::Bytes(p, p + left));
    return 0;
  }
  while (left >= 2) {
    const size_t n = std::min(left - 2, size_t(p[0] << 8 | p[1]));
    h->Inject(way, seal, base::Bytes(p + 2, p + 2 + n));
    p += 2 + n;
    left -= 2 + n;
  }
  return 0;
}
