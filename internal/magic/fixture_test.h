// A transport under test: opened on loopback on a fake clock, its receive function running
// as the WireGuard device would run it, its log lines kept, and a marker peer whose datagram
// works as a barrier (once it comes out, every datagram sent before it has been handled).
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/magic/bind.h"
#include "internal/magic/udp_peer_test.h"

namespace tarn::magic::testing {

using namespace std::chrono_literals;

inline constexpr uint32_t kSelf = 1;
inline constexpr uint32_t kMarkerNode = 999;

struct Logs {
  std::mutex mu;
  std::vector<std::string> lines;
  size_t Count(std::string_view line) {
    std::lock_guard lock(mu);
    return size_t(std::ranges::count(lines, line));
  }
};

// The bytes of a WireGuard-like datagram (message type 4) with a recognisable tail.
inline Bytes WG(uint8_t tag, size_t len = 32) {
  Bytes b(len, tag);
  b[0] = 4;
  b[1] = b[2] = b[3] = 0;
  return b;
}

inline bool IsProbe(const Bytes& d) { return !d.empty() && d[0] == 0xBB; }
inline bool IsHello(const Bytes& d) { return d.size() == 21 && d[0] == 0x01; }

// What reached a peer socket besides punch probes (and relay hellos).
inline std::vector<Bytes> Payloads(const UdpPeer& peer) {
  std::vector<Bytes> out;
  for (auto& d : peer.Drain()) {
    if (!IsProbe(d.data) && !IsHello(d.data)) out.push_back(std::move(d.data));
  }
  return out;
}

inline size_t CountProbes(const UdpPeer& peer) {
  size_t n = 0;
  for (auto& d : peer.Drain()) n += IsProbe(d.data);
  return n;
}

class TestBind {
 public:
  // Defaults: node 1, no relay, no STUN, loopback endpoints offered; `before_open` may set
  // candidates before the socket opens.
  explicit TestBind(Config cfg = {}, std::function<void(Bind&)> before_open = nullptr)
      : clock(std::make_shared<base::FakeClock>()), logs(std::make_shared<Logs>()) {
    if (cfg.node_id == 0) cfg.node_id = kSelf;
    if (!cfg.stun_servers) cfg.stun_servers.emplace();
    cfg.include_loopback = true;
    cfg.clock = clock;
    auto sink = logs;
    cfg.logf = [sink](std::string_view line) {
      std::lock_guard lock(sink->mu);
      sink->lines.emplace_back(line);
    };
    bind = Bind::New(std::move(cfg));
    bind->SetPeerCandidates(kMarkerNode, std::vector{marker.Addr()});
    if (before_open) before_open(*bind);
    Open();
  }

  void Open() {
    auto opened = bind->Open(0);
    ASSERT_TRUE(opened) << opened.error().Text();
    addr = Loopback(opened->port);
    rx = std::make_unique<Receiver>(bind, opened->receivers.at(0));
    // The maintenance task has run its first rounds once its three timers are armed.
    ASSERT_TRUE(clock->AwaitPending(3));
    marker.Drain();
  }

  // Moves the clock and waits until the maintenance task has handled what fell due.
  void Step(base::Duration d) {
    clock->Advance(d);
    ASSERT_TRUE(clock->AwaitPending(3));
  }

  // Every datagram sent to the transport before this call has been handled when it returns.
  void Barrier() {
    const uint8_t tag = uint8_t(0x60 + (++barriers_ % 32));
    marker.SendTo(addr, WG(tag, 9));
    for (;;) {
      auto p = rx->Next();
      ASSERT_TRUE(p) << "the marker datagram did not come through";
      if (p->endpoint == "node:999" && p->data == WG(tag, 9)) return;
      pending.push_back(std::move(*p));
    }
  }

  // The next packet given to WireGuard that is not a marker.
  std::optional<Receiver::Packet> Next(std::chrono::milliseconds limit = 5s) {
    if (!pending.empty()) {
      auto p = std::move(pending.front());
      pending.erase(pending.begin());
      return p;
    }
    for (;;) {
      auto p = rx->Next(limit);
      if (!p || p->endpoint != "node:999") return p;
    }
  }

  // Sends one packet to a node through the transport.
  base::Result<void> Send(uint32_t node, const Bytes& packet) {
    auto ep = bind->ParseEndpoint(fmt::format("node:{}", node));
    EXPECT_TRUE(ep);
    const std::span<const uint8_t> packets[] = {packet};
    return bind->Send(packets, *ep);
  }

  std::shared_ptr<base::FakeClock> clock;
  std::shared_ptr<Logs> logs;
  UdpPeer marker{{127, 0, 0, 9}};  // an IP of its own, so it shares no IP with other peers
  std::shared_ptr<Bind> bind;
  AddrPort addr;  // where the transport is reached: 127.0.0.1 and its port
  std::unique_ptr<Receiver> rx;
  std::vector<Receiver::Packet> pending;

 private:
  int barriers_ = 0;
};

}  // namespace tarn::magic::testing
