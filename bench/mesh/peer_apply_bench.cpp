// How the daemon's peer application grows with the size of the network: one real daemon with
// its mesh up on the user-space adapter takes maps of N peers (records, two candidate
// endpoints each), as the sync loop hands them over:
//  - full: the first map of N peers, into a mesh without peers (wall and CPU time);
//  - one changed: a map in which one peer's endpoints changed, applied over the N peers
//    (the median of 21 rounds), in wall time and in the applying thread's CPU time;
//  - compare: the sync's own test of whether the peers or their candidates changed;
//  - memory: the daemon's resident memory beyond its idle size, per peer;
//  - map: the size of the peer list as JSON, what one map poll carries for them.
// One N per run, in a fresh process, so that memory figures do not mix:
//
//   tarn_peer_apply_bench 1000
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/temp_dir_test.h"
#include "internal/client/daemon_testing.h"
#include "internal/client/peers.h"

namespace tarn::client {
namespace {

using Clock = std::chrono::steady_clock;

double Milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The CPU time this thread has used.
Clock::duration ThreadCPU() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// The resident memory of this process, KiB.
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// Clear of the addresses that the daemon's own State takes.
std::string MeshIPOf(uint32_t i) {
  const uint32_t host = i + 4096;
  return fmt::format("100.{}.{}.{}", 64 + (host >> 16), (host >> 8) & 0xff, host & 0xff);
}

control::Node NodeOf(uint32_t i, int round) {
  keys::KeyBytes b{};
  b.fill(0x5a);
  for (int k = 0; k < 4; ++k) b[k] = static_cast<uint8_t>(i >> (8 * k));
  return {.id = i + 100,
          .name = fmt::format("pc{}", i),
          .ip = MeshIPOf(i),
          .public_key = keys::PublicKey(b).String(),
          .endpoints = {fmt::format("198.51.{}.{}:{}", (i >> 8) & 0xff, i & 0xff, 41641 + round),
                        fmt::format("10.{}.{}.1:41641", (i >> 8) & 0xff, i & 0xff)}};
}

int Run(uint32_t n) {
  base::TempDir dir;
  auto log = testing::LogRecorder::Make();
  testing::Recorder rec;
  Config cfg;
  cfg.state_dir = dir.String();
  cfg.log = log->Fn();
  testing::UserspaceMesh(cfg);
  auto d = Daemon::New(testing::MeshState(), std::move(cfg), {.features = rec.Factory()});
  if (auto up = d->Up(); !up) {
    std::fprintf(stderr, "up: %s\n", up.error().Text().c_str());
    return 1;
  }
  std::vector<control::Node> nodes;
  for (uint32_t i = 0; i < n; ++i) nodes.push_back(NodeOf(i, 0));
  const long idle = ResidentKiB();

  const auto full_start = Clock::now();
  const auto full_cpu_start = ThreadCPU();
  if (auto r = DaemonTestAccess::ApplyPeers(*d, nodes); !r) {
    std::fprintf(stderr, "apply: %s\n", r.error().Text().c_str());
    return 1;
  }
  const double full = Milliseconds(Clock::now() - full_start);
  const double full_cpu = Milliseconds(ThreadCPU() - full_cpu_start);
  const long loaded = ResidentKiB();

  std::vector<double> one, one_cpu, compare;
  for (int round = 1; round <= 21; ++round) {
    std::vector<control::Node> next = nodes;
    next[n / 2] = NodeOf(n / 2, round);
    const auto compare_start = Clock::now();
    const bool changed = !SamePeers(nodes, next) || CandidatesChanged(nodes, next);
    compare.push_back(Milliseconds(Clock::now() - compare_start));
    if (!changed) {
      std::fprintf(stderr, "round %d: the change went unseen\n", round);
      return 1;
    }
    const auto start = Clock::now();
    const auto cpu_start = ThreadCPU();
    if (auto r = DaemonTestAccess::ApplyPeers(*d, next); !r) {
      std::fprintf(stderr, "apply: %s\n", r.error().Text().c_str());
      return 1;
    }
    one_cpu.push_back(Milliseconds(ThreadCPU() - cpu_start));
    one.push_back(Milliseconds(Clock::now() - start));
    nodes = std::move(next);
  }
  std::ranges::sort(one);
  std::ranges::sort(one_cpu);
  std::ranges::sort(compare);
  const size_t map_bytes = base::json::Encode(nodes).size();
  std::printf("%8s %10s %10s %16s %10s %12s %14s %10s\n", "peers", "full ms", "(CPU ms)",
              "one changed ms", "(CPU ms)", "compare ms", "KiB per peer", "map KiB");
  std::printf("%8u %10.1f %10.1f %16.2f %10.2f %12.3f %14.2f %10.1f\n", n, full, full_cpu,
              one[one.size() / 2],
              one_cpu[one_cpu.size() / 2], compare[compare.size() / 2],
              static_cast<double>(loaded - idle) / n, map_bytes / 1024.0);
  d->Stop();
  return 0;
}

}  // namespace
}  // namespace tarn::client

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1000;
  if (n <= 0 || n > 60000) {
    std::fprintf(stderr, "usage: tarn_peer_apply_bench [PEERS (1 to 60000)]\n");
    return 2;
  }
  return tarn::client::Run(static_cast<uint32_t>(n));
}
