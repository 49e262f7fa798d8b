// How the device's configuration path grows with its size:
//  - UapiSet: one set request of the given size (MiB) through the UAPI socket: the reader
//    must find the request's end without rescanning what it already read;
//  - RequestReader: the same framing without the socket and the device, fed 4 KiB reads;
//  - Get: the get text of a device with the given number of peers, one allowed IP each;
//  - ReplacePeers: a replace_peers text of the given number of peers with 20 allowed IPs
//    each, applied over the same peers (every peer and prefix removed and made again);
//  - ReplaceOnePeersAllowedIPs: one peer's replace_allowed_ips in a device of that many
//    peers, the cost of a one-peer change in a large mesh.
// Each doubling of the size should roughly double the time; a quadrupling means a table is
// walked once per peer. Run on demand: tarn_wireguard_bench (not a test).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "internal/base/encoding.h"
#include "internal/wireguard/device.h"
#include "internal/wireguard/fakes_test.h"
#include "internal/wireguard/uapi.h"
#include "internal/wireguard/uapi_request.h"
#include "internal/wireguard/udp_transport.h"

namespace tarn::wireguard {
namespace {

// A device that is never up (its adapter carries no packet), so the configuration path
// alone is measured, with a private key, so every new peer costs its real DH
// precomputation, and `text` applied; null, the benchmark skipped, when the text fails.
std::shared_ptr<Device> NewDevice(benchmark::State& state, const std::string& text = "") {
  auto device = std::make_shared<Device>(std::make_shared<testing::MemAdapter>(),
                                         std::make_shared<UdpTransport>(),
                                         DeviceOptions{{}, nullptr, 1});
  if (auto r = device->IpcSet("private_key=" + std::string(63, '1') + "8\n" + text); !r) {
    state.SkipWithError(r.error().Text().c_str());
    device->Close();
    return nullptr;
  }
  return device;
}

// A distinct public key per number.
std::string PeerKey(uint32_t n) {
  std::array<uint8_t, 32> k{};
  k.fill(0x5a);
  std::memcpy(k.data(), &n, sizeof n);
  return base::HexEncode(k);
}

// The prefix number j of peer i: /32s inside 10.0.0.0/8 that never collide.
std::string PeerPrefix(uint32_t i, uint32_t j, uint32_t per_peer) {
  const uint32_t n = i * per_peer + j;
  return fmt::format("10.{}.{}.{}/32", (n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff);
}

std::string PeersText(uint32_t peers, uint32_t per_peer) {
  std::string text = "replace_peers=true\n";
  for (uint32_t i = 0; i < peers; ++i) {
    text += "public_key=" + PeerKey(i) + "\n";
    text += fmt::format("endpoint=192.0.2.{}:{}\n", i % 250 + 1, 1024 + i % 60000);
    text += "persistent_keepalive_interval=25\nreplace_allowed_ips=true\n";
    for (uint32_t j = 0; j < per_peer; ++j) text += "allowed_ip=" + PeerPrefix(i, j, per_peer) + "\n";
  }
  return text;
}

void BM_UapiSet(benchmark::State& state) {
  const size_t bytes = size_t(state.range(0)) << 20;
  std::string request = "set=1\nreplace_peers=true\npublic_key=" + PeerKey(1) +
                        "\nreplace_allowed_ips=true\n";
  for (uint32_t n = 0; request.size() < bytes; ++n) {
    request += fmt::format("allowed_ip=10.{}.{}.{}/32\n", (n >> 16) & 0xff, (n >> 8) & 0xff,
                           n & 0xff);
  }
  request += "\n";
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / fmt::format("tarn-wg-bench-{}", ::getpid());
  std::filesystem::create_directories(dir);
  auto device = NewDevice(state);
  if (!device) return;
  auto server = UapiServer::Listen((dir / "bench.sock").string(), device);
  if (!server) {
    state.SkipWithError(server.error().Text().c_str());
    return;
  }
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  std::strncpy(sun.sun_path, (*server)->Path().c_str(), sizeof sun.sun_path - 1);
  for (auto _ : state) {
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(s, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0) {
      state.SkipWithError("connect failed");
      ::close(s);
      break;
    }
    for (size_t off = 0; off < request.size();) {
      const ssize_t n = ::send(s, request.data() + off, request.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += size_t(n);
    }
    std::string answer;
    char buf[256];
    while (!answer.ends_with("\n\n")) {
      const ssize_t n = ::recv(s, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, size_t(n));
    }
    ::close(s);
    if (answer != "errno=0\n\n") state.SkipWithError(("answer: " + answer).c_str());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(request.size()));
  (*server)->Close();
  device->Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_UapiSet)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RequestReader(benchmark::State& state) {
  const size_t bytes = size_t(state.range(0)) << 20;
  std::string request = "set=1\n";
  while (request.size() < bytes) request += "allowed_ip=10.0.0.1/32\n";
  request += "\n";
  for (auto _ : state) {
    UapiRequestReader reader(kUapiMaxRequestBytes);
    std::optional<UapiRequest> got;
    for (size_t at = 0; !got && at < request.size(); at += 4096) {
      reader.Append(std::string_view(request).substr(at, 4096));
      got = reader.Next();
    }
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(request.size()));
}
BENCHMARK(BM_RequestReader)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);

void BM_Get(benchmark::State& state) {
  const auto peers = uint32_t(state.range(0));
  auto device = NewDevice(state, PeersText(peers, 1));
  if (!device) return;
  size_t size = 0;
  for (auto _ : state) {
    auto text = device->IpcGet();
    size = text ? text->size() : 0;
    benchmark::DoNotOptimize(size);
  }
  state.counters["bytes"] = double(size);
  device->Close();
}
BENCHMARK(BM_Get)->Arg(1000)->Arg(2000)->Arg(4000)->Arg(8000)->Unit(benchmark::kMillisecond);

void BM_ReplacePeers(benchmark::State& state) {
  const auto peers = uint32_t(state.range(0));
  const std::string text = PeersText(peers, 20);
  auto device = NewDevice(state, text);
  if (!device) return;
  for (auto _ : state) {
    if (auto r = device->IpcSet(text); !r) state.SkipWithError(r.error().Text().c_str());
  }
  state.counters["allowed_ips"] = double(peers) * 20;
  device->Close();
}
BENCHMARK(BM_ReplacePeers)->Arg(1250)->Arg(2500)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_ReplaceOnePeersAllowedIPs(benchmark::State& state) {
  const auto peers = uint32_t(state.range(0));
  auto device = NewDevice(state, PeersText(peers, 20));
  if (!device) return;
  std::string one = "public_key=" + PeerKey(peers / 2) + "\nreplace_allowed_ips=true\n";
  for (uint32_t j = 0; j < 20; ++j) one += "allowed_ip=" + PeerPrefix(peers / 2, j, 20) + "\n";
  for (auto _ : state) {
    if (auto r = device->IpcSet(one); !r) state.SkipWithError(r.error().Text().c_str());
  }
  device->Close();
}
BENCHMARK(BM_ReplaceOnePeersAllowedIPs)->Arg(1250)->Arg(2500)->Arg(5000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tarn::wireguard

BENCHMARK_MAIN();
