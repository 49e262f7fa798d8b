// A stand-in for libFuzzer's driver where the compiler has none: --runs N feeds N inputs
// made by mutating well-formed datagrams (relay frames, STUN answers, probes, WireGuard-like
// packets) with a fixed seed, then replays the corpus files and folders named after it (the
// inputs that once crashed). --seeds DIR writes those datagrams unchanged as files, a
// starting corpus for libFuzzer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "cmake/fuzz_inputs.h"
#include "internal/magic/stun.h"
#include "internal/relay/frames.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::vector<Bytes> Seeds() {
  using namespace tarn;
  std::vector<Bytes> seeds;
  seeds.push_back({0x02, 0x1F, 0x90, 127, 0, 0, 1});
  seeds.push_back({0x04, 0, 0, 0, 2, 1, 0, 0, 0, 9, 9, 9, 9});
  seeds.push_back({0xBB, 0x01, 0, 0, 0, 2});
  seeds.push_back({0x04, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8});
  magic::TxID tx{};
  seeds.push_back(magic::EncodeBindingSuccess(tx, net::AddrPort(net::Addr::V4({1, 2, 3, 4}), 5)));
  std::array<uint8_t, 16> v6{};
  v6[0] = 0x20;
  seeds.push_back(magic::EncodeBindingSuccess(tx, net::AddrPort(net::Addr::V6(v6), 7)));
  return seeds;
}

Bytes Mutate(Bytes in, std::mt19937& rng) {
  const int edits = 1 + int(rng() % 4);
  for (int i = 0; i < edits; ++i) {
    switch (rng() % 5) {
      case 0:
        if (!in.empty()) in[rng() % in.size()] = uint8_t(rng());
        break;
      case 1:
        in.insert(in.begin() + (in.empty() ? 0 : rng() % in.size()), uint8_t(rng()));
        break;
      case 2:
        if (!in.empty()) in.erase(in.begin() + rng() % in.size());
        break;
      case 3:
        in.resize(rng() % (in.size() + 8));
        break;
      default:
        if (in.size() >= 4) in[2 + rng() % 2] = uint8_t(rng() % 64);  // lengths of STUN
        break;
    }
  }
  return in;
}

// The sources receive_fuzz.cpp picks from with an input's first byte.
constexpr uint8_t kSources = 6;

// Each seed from each source, as receive_fuzz.cpp reads an input.
int WriteSeeds(const std::string& dir) {
  const std::vector<Bytes> seeds = Seeds();
  size_t written = 0;
  for (size_t i = 0; i < seeds.size(); ++i) {
    for (uint8_t source = 0; source < kSources; ++source) {
      Bytes input = seeds[i];
      input.insert(input.begin(), source);
      std::ofstream f(dir + "/seed-" + std::to_string(i) + "-from-" + std::to_string(source),
                      std::ios::binary);
      f.write(reinterpret_cast<const char*>(input.data()), std::streamsize(input.size()));
      if (!f) {
        std::fprintf(stderr, "cannot write the seeds to %s\n", dir.c_str());
        return 1;
      }
      ++written;
    }
  }
  std::printf("wrote %zu seeds\n", written);
  return 0;
}

void Generate(long runs) {
  std::mt19937 rng(20240611);
  const std::vector<Bytes> seeds = Seeds();
  for (long i = 0; i < runs; ++i) {
    Bytes input = Mutate(seeds[size_t(i) % seeds.size()], rng);
    input.insert(input.begin(), uint8_t(rng()));  // the source
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
  std::printf("replayed %ld generated inputs\n", runs);
}

}  // namespace

int main(int argc, char** argv) {
  return tarn::fuzz::GeneratingMain(argc, argv, Generate, WriteSeeds);
}
