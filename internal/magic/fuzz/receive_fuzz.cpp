// Fuzz target over the mesh socket's received-datagram path: classification, relay frames,
// STUN answers, punch probes and attribution, from a source the input picks among the
// relay, a STUN server, a peer's candidate, another port of that peer's IP and a stranger.
// Every source is a loopback address, so replies (punch answers) never leave the machine.
// Built for libFuzzer, or with replay_main.cpp as a plain program that replays files or
// generated inputs.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "internal/magic/core.h"

namespace {

using namespace tarn;
using magic::AddrPort;
using net::Addr;

AddrPort Lo(uint8_t last, uint16_t port) { return AddrPort(Addr::V4({127, 0, 0, last}), port); }

struct Harness {
  std::shared_ptr<magic::Core> core;
  std::shared_ptr<magic::MeshSocket> sock;
  std::vector<AddrPort> sources;
  std::vector<uint8_t> buf = std::vector<uint8_t>(70000);

  Harness() {
    magic::Config cfg;
    cfg.node_id = 1;
    cfg.relay_addr = Lo(10, 3478);
    cfg.stun_servers = std::vector<std::string>{"127.0.0.11:3479"};
    core = std::make_shared<magic::Core>(cfg);
    sock = *magic::MeshSocket::Open(0);
    std::lock_guard lock(core->mu);
    core->stun_addrs = {Lo(11, 3479)};
    for (uint32_t id : {2u, 3u}) {
      magic::PeerState& p = core->peers[id];
      p.id = id;
      p.candidates = {Lo(uint8_t(20 + id), 40000), Lo(uint8_t(20 + id), 40001)};
    }
    core->ReindexLocked();
    sources = {Lo(10, 3478), Lo(11, 3479), Lo(22, 40000), Lo(22, 5555), Lo(23, 40001),
               Lo(30, 1)};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness h;
  if (size == 0) return 0;
  const AddrPort& src = h.sources[data[0] % h.sources.size()];
  const size_t n = std::min(size - 1, h.buf.size());
  std::memcpy(h.buf.data(), data + 1, n);
  auto got = h.core->HandleDatagram(*h.sock, h.buf, n, src);
  if (got && got->size > n) __builtin_trap();  // never more bytes than came in
  return 0;
}
