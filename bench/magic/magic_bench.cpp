// The mesh transport's data path on loopback, 1400-byte packets:
//  - Send on a fresh direct path, against the plain UDP transport sending to the same
//    socket (the anchor: the cost of the syscall alone);
//  - Send without a direct path (two candidates and the relay, header sent in front of the
//    packet without copying it);
//  - the handling of one received datagram without the socket: a WireGuard datagram
//    attributed by exact address, one attributed by IP alone, and a relayed one.
// After the table it prints the direct send's time against the anchor's.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "internal/magic/bind.h"
#include "internal/magic/core.h"
#include "internal/net/udp_socket.h"
#include "internal/wireguard/udp_transport.h"

namespace tarn::magic {
namespace {

constexpr size_t kPacket = 1400;

AddrPort Lo(uint8_t last, uint16_t port) { return AddrPort(Addr::V4({127, 0, 0, last}), port); }

// A socket on loopback whose datagrams a thread of its own reads and drops, so senders
// never wait for room.
class Sink {
 public:
  explicit Sink(uint8_t last = 1) {
    auto sock = net::OpenUdp({.address = Lo(last, 0).Addr(), .buffer_bytes = 8 << 20}, "sink");
    if (!sock) {
      std::fprintf(stderr, "%s\n", sock.error().Text().c_str());
      std::abort();
    }
    fd_ = sock->fd.Release();
    addr_ = Lo(last, sock->port);
    reader_ = std::thread([this] {
      char buf[70000];
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) (void)::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      }
    });
  }
  ~Sink() {
    stop_ = true;
    reader_.join();
    ::close(fd_);
  }
  const AddrPort& Addr() const { return addr_; }
  // Sends one datagram from this socket.
  void SendTo(const AddrPort& to, const std::vector<uint8_t>& data) const {
    const auto sa = net::ToSockAddr(to, net::SocketFamily::kIPv4);
    ::sendto(fd_, data.data(), data.size(), 0, static_cast<const sockaddr*>(sa->Data()),
             sa->Size());
  }

 private:
  int fd_ = -1;
  AddrPort addr_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

std::map<std::string, double> g_ns;

void Record(benchmark::State& state) {
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPacket));
}

std::vector<uint8_t> WG() {
  std::vector<uint8_t> p(kPacket, 0xAB);
  p[0] = 4;
  p[1] = p[2] = p[3] = 0;
  return p;
}

void BM_UdpTransportSend(benchmark::State& state) {
  Sink sink;
  wireguard::UdpTransport t;
  (void)t.Open(0);
  auto ep = *t.ParseEndpoint(sink.Addr().String());
  const auto p = WG();
  const std::span<const uint8_t> packets[] = {p};
  for (auto _ : state) benchmark::DoNotOptimize(t.Send(packets, ep));
  Record(state);
  (void)t.Close();
}

// A transport opened on loopback whose node 2 has the sink as its fresh direct path.
struct Direct {
  Sink sink;
  std::shared_ptr<Bind> bind;
  wireguard::EndpointPtr ep;
  Direct() {
    bind = Bind::New({.node_id = 1, .stun_servers = std::vector<std::string>{}});
    auto opened = bind->Open(0);
    bind->SetPeerCandidates(2, std::vector{sink.Addr()});
    sink.SendTo(Lo(1, opened->port), WG());
    std::vector<uint8_t> buf(70000);
    std::span<uint8_t> bufs[] = {buf};
    size_t sizes[1];
    wireguard::EndpointPtr eps[1];
    (void)opened->receivers[0](bufs, sizes, eps);  // the datagram makes the path direct
    ep = *bind->ParseEndpoint("node:2");
  }
  ~Direct() { (void)bind->Close(); }
};

void BM_SendDirect(benchmark::State& state) {
  Direct d;
  const auto p = WG();
  const std::span<const uint8_t> packets[] = {p};
  for (auto _ : state) benchmark::DoNotOptimize(d.bind->Send(packets, d.ep));
  Record(state);
}

void BM_SendEveryPath(benchmark::State& state) {
  Sink a1, a2(2), relay(3);
  auto bind = Bind::New({.node_id = 1, .relay_addr = relay.Addr(),
                         .stun_servers = std::vector<std::string>{}});
  (void)bind->Open(0);
  bind->SetPeerCandidates(2, std::vector{a1.Addr(), a2.Addr()});
  auto ep = *bind->ParseEndpoint("node:2");
  const auto p = WG();
  const std::span<const uint8_t> packets[] = {p};
  for (auto _ : state) benchmark::DoNotOptimize(bind->Send(packets, ep));
  Record(state);
  (void)bind->Close();
}

// The receive path after the socket: classification, attribution, path bookkeeping.
void HandleBench(benchmark::State& state, const AddrPort& source, bool relayed) {
  Config cfg{.node_id = 1, .relay_addr = Lo(10, 3478), .stun_servers = std::vector<std::string>{}};
  auto core = std::make_shared<Core>(cfg);
  auto sock = *MeshSocket::Open(0);
  {
    std::lock_guard lock(core->mu);
    for (uint32_t id = 2; id < 200; ++id) {
      PeerState& p = core->peers[id];
      p.id = id;
      p.candidates = {AddrPort(Addr::V4({10, 0, uint8_t(id >> 8), uint8_t(id)}), 41641)};
    }
    core->ReindexLocked();
  }
  std::vector<uint8_t> frame = WG();
  if (relayed) frame.insert(frame.begin(), {0x04, 0, 0, 0, 7});
  std::vector<uint8_t> buf(70000);
  for (auto _ : state) {
    std::memcpy(buf.data(), frame.data(), frame.size());
    benchmark::DoNotOptimize(core->HandleDatagram(*sock, buf, frame.size(), source));
  }
  Record(state);
  (void)sock->Close();
}

void BM_HandleExactAddress(benchmark::State& state) {
  HandleBench(state, AddrPort(Addr::V4({10, 0, 0, 7}), 41641), false);
}
void BM_HandleByIPAlone(benchmark::State& state) {
  HandleBench(state, AddrPort(Addr::V4({10, 0, 0, 7}), 50000), false);
}
void BM_HandleRelayed(benchmark::State& state) { HandleBench(state, Lo(10, 3478), true); }

BENCHMARK(BM_UdpTransportSend);
BENCHMARK(BM_SendDirect);
BENCHMARK(BM_SendEveryPath);
BENCHMARK(BM_HandleExactAddress);
BENCHMARK(BM_HandleByIPAlone);
BENCHMARK(BM_HandleRelayed);

class Collect : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) g_ns[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace
}  // namespace tarn::magic

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tarn::magic::Collect reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& ns = tarn::magic::g_ns;
  if (ns.contains("BM_UdpTransportSend") && ns.contains("BM_SendDirect")) {
    std::printf("direct send / plain UDP send: %.2f\n",
                ns["BM_SendDirect"] / ns["BM_UdpTransportSend"]);
  }
  benchmark::Shutdown();
  return 0;
}
