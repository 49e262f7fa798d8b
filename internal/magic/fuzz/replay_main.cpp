// A stand-in for libFuzzer's driver where the compiler has none: replays the files named on
// the command line, or with --runs N feeds N inputs made by mutating well-formed datagrams
// (relay frames, STUN answers, probes, WireGuard-like packets) with a fixed seed.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "internal/magic/stun.h"
#include "internal/relay/frames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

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

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--runs") == 0) {
    const long runs = std::atol(argv[2]);
    std::mt19937 rng(20240611);
    const std::vector<Bytes> seeds = Seeds();
    for (long i = 0; i < runs; ++i) {
      Bytes input = Mutate(seeds[size_t(i) % seeds.size()], rng);
      input.insert(input.begin(), uint8_t(rng()));  // the source
      LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    std::printf("replayed %ld generated inputs\n", runs);
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    std::ifstream f(argv[i], std::ios::binary);
    const Bytes input((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
  std::printf("replayed %d files\n", argc - 1);
  return 0;
}
