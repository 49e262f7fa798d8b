// A stand-in for libFuzzer's driver where the compiler has none: --runs N feeds N inputs
// made from well-formed packets (TCP with options, UDP, ICMP and ICMPv6, neighbour discovery,
// fragments of both families, IPv4 options, extension headers, UDP-Lite, flows for the
// sharing front) by changing their length, offset and protocol fields and their bytes, with
// a fixed seed, then replays the corpus files and folders named after it (the inputs that
// once crashed). --seeds DIR writes those packets unchanged as files, a starting corpus for
// libFuzzer (whose program also replays the files it is given, such as a crash it found).
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "cmake/fuzz_inputs.h"
#include "internal/netstack/packet_test.h"

namespace {

using namespace tarn;
using netstack::testing::IPv4Packet;
using netstack::testing::IPv6Packet;
using netstack::Put16;
using Bytes = std::vector<uint8_t>;

// The ways in of inject_fuzz.cpp.
enum Way : uint8_t { kInterface4 = 0, kInterface6 = 1, kFront = 2 };

struct Seed {
  Way way;
  std::vector<Bytes> packets;
};

const net::Addr kPeer4 = net::Addr::V4({10, 0, 0, 2});
const net::Addr kMesh4 = net::Addr::V4({100, 64, 0, 2});
const net::Addr kOutside4 = net::Addr::V4({203, 0, 113, 1});
const net::Addr kPeer6 = *net::ParseAddr("fd7a:115c:a1e0::2");
// Destinations are replaced by the interface's own address; the front keeps them.
const net::Addr kAny4 = net::Addr::V4({100, 64, 0, 1});
const net::Addr kAny6 = *net::ParseAddr("fd7a:115c:a1e0::1");

Bytes Tcp(uint16_t dport, uint8_t flags, Bytes options = {}, Bytes data = {}) {
  Bytes t(20 + options.size());
  Put16(t, 0, 40000);
  Put16(t, 2, dport);
  t[7] = 1;
  t[12] = uint8_t((t.size() / 4) << 4);
  t[13] = flags;
  Put16(t, 14, 65535);
  std::copy(options.begin(), options.end(), t.begin() + 20);
  t.insert(t.end(), data.begin(), data.end());
  return t;
}

Bytes Udp(uint16_t dport, size_t payload) {
  Bytes u(8 + payload, 0x61);
  Put16(u, 0, 40001);
  Put16(u, 2, dport);
  Put16(u, 4, uint16_t(u.size()));
  return u;
}

Bytes Icmp(uint8_t type, Bytes body = Bytes(4)) {
  Bytes m = {type, 0, 0, 0};
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

// A datagram cut into two IPv4 fragments at `at` bytes of its payload (a multiple of 8).
std::vector<Bytes> Fragments4(const Bytes& transport, size_t at) {
  Bytes first = IPv4Packet(kPeer4, kAny4, netstack::kProtoUDP, {transport.data(), at});
  Bytes second =
      IPv4Packet(kPeer4, kAny4, netstack::kProtoUDP, {transport.data() + at, transport.size() - at});
  for (Bytes* f : {&first, &second}) Put16(*f, 4, 0x1234);
  first[6] = 0x20;  // more fragments
  Put16(second, 6, uint16_t(at / 8));
  return {first, second};
}

std::vector<Bytes> Fragments6(const Bytes& transport, size_t at) {
  return netstack::testing::Fragments6(IPv6Packet(kPeer6, kAny6, netstack::kProtoUDP, transport),
                                       {at}, 0x5678);
}

std::vector<Seed> Seeds() {
  using netstack::kProtoICMP;
  using netstack::kProtoTCP;
  using netstack::kProtoUDP;
  using netstack::testing::kProtoICMPv6;
  const Bytes options = {2, 4, 0x05, 0xb4, 3, 3, 7, 4, 2, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 0};
  const uint8_t syn = netstack::kTcpSyn, ack = netstack::kTcpAck;
  std::vector<Seed> s;
  s.push_back({kInterface4, {IPv4Packet(kPeer4, kAny4, kProtoTCP, Tcp(80, syn, options))}});
  s.push_back({kInterface4, {IPv4Packet(kPeer4, kAny4, kProtoTCP, Tcp(80, ack, {}, Bytes(9)))}});
  s.push_back({kInterface4, {IPv4Packet(kPeer4, kAny4, kProtoTCP, Tcp(81, syn | ack))}});
  s.push_back({kInterface4, {IPv4Packet(kPeer4, kAny4, kProtoUDP, Udp(53, 12))}});
  s.push_back({kInterface4, {IPv4Packet(kPeer4, kAny4, kProtoUDP, Udp(9, 3))}});
  s.push_back({kInterface4, {IPv4Packet(kPeer4, kAny4, kProtoICMP, Icmp(8))}});
  Bytes unreachable = IPv4Packet(kAny4, kPeer4, kProtoTCP, Tcp(40000, ack));
  unreachable.resize(28);
  s.push_back({kInterface4, {IPv4Packet(kPeer4, kAny4, kProtoICMP, Icmp(3, unreachable))}});
  s.push_back({kInterface4, {{0x45, 0x00, 0x00, 0x1c, 0x00, 0x01, 0x00, 0x00, 0x40, 0x88,
                              0x00, 0x00, 0x0a, 0x00, 0x00, 0x02, 0x64, 0x40, 0x00, 0x01,
                              0x13, 0x88, 0x13, 0x89, 0x88, 0x88, 0x00, 0x00}}});
  s.push_back({kInterface4, Fragments4(Udp(53, 1992), 1200)});
  Bytes with_options = IPv4Packet(kPeer4, kAny4, kProtoUDP, Udp(53, 4));
  with_options.insert(with_options.begin() + 20, {0x94, 0x04, 0x00, 0x00});  // router alert
  with_options[0] = 0x46;
  Put16(with_options, 2, uint16_t(with_options.size()));
  s.push_back({kInterface4, {with_options}});

  s.push_back({kInterface6, {IPv6Packet(kPeer6, kAny6, kProtoTCP, Tcp(80, syn, options))}});
  s.push_back({kInterface6, {IPv6Packet(kPeer6, kAny6, kProtoUDP, Udp(53, 20))}});
  s.push_back({kInterface6, {IPv6Packet(kPeer6, kAny6, kProtoICMPv6, Icmp(128))}});
  Bytes solicit = Icmp(135, Bytes(20));
  std::copy(kAny6.Bytes().begin(), kAny6.Bytes().end(), solicit.begin() + 8);
  solicit.insert(solicit.end(), {1, 1, 2, 0, 0, 0, 0, 1});  // source link-layer address
  s.push_back({kInterface6, {IPv6Packet(kPeer6, kAny6, kProtoICMPv6, solicit)}});
  Bytes advert = Icmp(134, {64, 0, 0, 30, 0, 0, 0, 0, 0, 0, 0, 0});
  advert.insert(advert.end(), {5, 1, 0, 0, 0, 0, 5, 0});  // MTU 1280
  Bytes prefix(32);
  prefix[0] = 3, prefix[1] = 4, prefix[2] = 64, prefix[3] = 0xc0;
  prefix[7] = 0xff, prefix[11] = 0xff, prefix[16] = 0xfd, prefix[17] = 0x11;
  advert.insert(advert.end(), prefix.begin(), prefix.end());
  s.push_back({kInterface6, {IPv6Packet(kPeer6, kAny6, kProtoICMPv6, advert)}});
  s.push_back({kInterface6, {IPv6Packet(kPeer6, kAny6, kProtoICMPv6, Icmp(130, Bytes(20)))}});
  Bytes hop_by_hop = {kProtoUDP, 0, 5, 2, 0, 0, 1, 0};
  const Bytes udp6 = Udp(53, 4);
  hop_by_hop.insert(hop_by_hop.end(), udp6.begin(), udp6.end());
  s.push_back({kInterface6, {IPv6Packet(kPeer6, kAny6, 0, hop_by_hop)}});
  s.push_back({kInterface6, Fragments6(Udp(53, 1992), 1200)});

  s.push_back({kFront, {IPv4Packet(kMesh4, kOutside4, kProtoTCP, Tcp(443, syn, options)),
                        IPv4Packet(kMesh4, kOutside4, kProtoTCP, Tcp(443, ack, {}, Bytes(5)))}});
  s.push_back({kFront, {IPv4Packet(kMesh4, kOutside4, kProtoTCP, Tcp(443, syn)),
                        IPv4Packet(kMesh4, kOutside4, kProtoTCP, Tcp(443, netstack::kTcpRst))}});
  s.push_back({kFront, {IPv4Packet(kMesh4, kOutside4, kProtoUDP, Udp(53, 30)),
                        IPv4Packet(kMesh4, kOutside4, kProtoUDP, Udp(53, 2))}});
  s.push_back({kFront, Fragments4(Udp(53, 1992), 1200)});
  return s;
}

// Where the fields a parser trusts lie: IP lengths, offsets and protocols, and the transport
// header's length, offset and type fields behind an IP header without options.
constexpr std::array<size_t, 11> kFields4 = {0, 2, 3, 6, 7, 9, 20 + 12, 20 + 13, 20 + 4, 20 + 5, 20};
constexpr std::array<size_t, 8> kFields6 = {4, 5, 6, 40, 40 + 2, 40 + 3, 40 + 4, 40 + 12};
constexpr std::array<uint8_t, 16> kValues = {0,  1,  2,  4,  6,    8,    17,   20,
                                              40, 43, 44, 58, 0x45, 0x7f, 0x88, 0xff};

void Mutate(Bytes& p, std::mt19937& rng) {
  const int edits = 1 + int(rng() % 3);
  for (int i = 0; i < edits; ++i) {
    switch (rng() % 6) {
      case 0:
        if (!p.empty()) p[rng() % p.size()] = uint8_t(rng());
        break;
      case 1:
      case 2: {
        const bool v6 = !p.empty() && p[0] >> 4 == 6;
        const size_t at = v6 ? kFields6[rng() % kFields6.size()] : kFields4[rng() % kFields4.size()];
        if (at < p.size()) p[at] = kValues[rng() % kValues.size()];
        break;
      }
      case 3:
        if (!p.empty()) p.resize(rng() % p.size());
        break;
      case 4:
        p.resize(p.size() + 1 + rng() % 16, uint8_t(rng()));
        break;
      default:
        if (!p.empty()) p[rng() % std::min<size_t>(p.size(), 60)] ^= uint8_t(1u << (rng() % 8));
        break;
    }
  }
}

// One input as inject_fuzz.cpp reads it.
Bytes Encode(uint8_t way, bool seal, const std::vector<Bytes>& packets) {
  const bool run = packets.size() > 1;
  Bytes input = {uint8_t(way | (seal ? 0x04 : 0) | (run ? 0x08 : 0))};
  for (const Bytes& p : packets) {
    if (run) input.insert(input.end(), {uint8_t(p.size() >> 8), uint8_t(p.size())});
    input.insert(input.end(), p.begin(), p.end());
  }
  return input;
}

int WriteSeeds(const std::string& dir) {
  const std::vector<Seed> seeds = Seeds();
  for (size_t i = 0; i < seeds.size(); ++i) {
    const Bytes input = Encode(seeds[i].way, true, seeds[i].packets);
    std::ofstream f(dir + "/seed-" + std::to_string(i), std::ios::binary);
    f.write(reinterpret_cast<const char*>(input.data()), std::streamsize(input.size()));
    if (!f) {
      std::fprintf(stderr, "cannot write the seeds to %s\n", dir.c_str());
      return 1;
    }
  }
  std::printf("wrote %zu seeds\n", seeds.size());
  return 0;
}

void Replay(long runs) {
  std::mt19937 rng(20250116);
  const std::vector<Seed> seeds = Seeds();
  for (long i = 0; i < runs; ++i) {
    Seed seed = seeds[rng() % seeds.size()];
    for (Bytes& p : seed.packets) {
      if (rng() % 4 != 0) Mutate(p, rng);
    }
    const uint8_t way = rng() % 16 == 0 ? uint8_t(rng() % 4) : uint8_t(seed.way);
    const Bytes input = Encode(way, rng() % 8 != 0, seed.packets);
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
  std::printf("replayed %ld generated inputs\n", runs);
}

}  // namespace

int main(int argc, char** argv) {
  return tarn::fuzz::GeneratingMain(argc, argv, Replay, WriteSeeds);
}
