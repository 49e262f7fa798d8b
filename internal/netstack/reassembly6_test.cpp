#include "internal/netstack/reassembly6.h"

#include <gtest/gtest.h>

#include <numeric>

#include "internal/netstack/packet_test.h"

namespace tarn::netstack::detail {
namespace {

using namespace std::chrono_literals;
using testing::IPv6Packet;

const net::Addr kPeer = *net::ParseAddr("fd7a:115c:a1e0::2");
const net::Addr kOther = *net::ParseAddr("fd7a:115c:a1e0::3");
const net::Addr kSelf = *net::ParseAddr("fd7a:115c:a1e0::1");
const base::Time kStart = base::Time(std::chrono::seconds(1700000000));

// A UDP datagram's payload of n bytes that differ from each other.
base::Bytes Payload(size_t n) {
  base::Bytes p(n);
  std::iota(p.begin(), p.end(), uint8_t(1));
  return p;
}

// A fragment of `size` bytes of `fill` at `start`.
base::Bytes Raw(size_t start, size_t size, bool more, uint32_t id = 7, uint8_t fill = 0x5a,
                const net::Addr& from = kPeer) {
  return testing::Fragment6(from, kSelf, kProtoUDP, id, start, more, base::Bytes(size, fill));
}

TEST(Reassembly6, PutsFragmentsTogetherInAnyOrder) {
  const base::Bytes want = IPv6Packet(kPeer, kSelf, kProtoUDP, Payload(3000));
  const std::vector<base::Bytes> parts = testing::Fragments6(want, {1200, 2400}, 7);
  for (const std::vector<size_t>& order : {std::vector<size_t>{0, 1, 2}, {2, 1, 0}, {1, 2, 0}}) {
    Reassembly6 r;
    std::optional<base::Bytes> whole;
    for (size_t i : order) {
      EXPECT_FALSE(whole) << "whole before its last part";
      whole = r.Add(parts[i], kStart);
    }
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, want);
    EXPECT_EQ(r.Held(), 0u);
  }
}

TEST(Reassembly6, AFragmentThatIsTheWholeDatagramPassesAtOnce) {
  Reassembly6 r;
  ASSERT_EQ(r.Add(Raw(1200, 16, true), kStart), std::nullopt);
  const base::Bytes whole = IPv6Packet(kPeer, kSelf, kProtoUDP, Payload(100));
  EXPECT_EQ(r.Add(testing::Fragments6(whole, {}, 7)[0], kStart), whole);
  EXPECT_EQ(r.Held(), 1u);  // the datagram of the same id still waits
}

// A datagram that its fragments cannot make goes with every fragment it held, at once: the
// later fragments of the same id start a datagram of their own.
TEST(Reassembly6, DropsADatagramItsFragmentsCannotMake) {
  struct Case {
    const char* name;
    std::vector<base::Bytes> fragments;
    size_t held;  // after all of them
  } cases[] = {
      {"a fragment beyond the end that a last one sets",
       {Raw(5120, 8, true), Raw(1200, 8, false)}, 0},
      {"a last fragment before a fragment already held",
       {Raw(1200, 8, false), Raw(5120, 8, true)}, 0},
      {"two different ends", {Raw(0, 8, true), Raw(16, 8, false), Raw(16, 16, false)}, 0},
      {"an overlap", {Raw(0, 16, true), Raw(8, 16, true)}, 0},
      {"the same place with other bytes", {Raw(0, 16, true), Raw(0, 16, true, 7, 1)}, 0},
      {"a datagram longer than a payload can be", {Raw(0, 8, true), Raw(65528, 16, false)}, 0},
      // What is merely incomplete waits, and an exact repeat changes nothing.
      {"a gap", {Raw(0, 8, true), Raw(16, 8, false)}, 2},
      {"an exact repeat", {Raw(0, 8, true), Raw(0, 8, true)}, 1},
      // A fragment that is no fragment at all goes alone.
      {"a middle fragment not in whole 8-byte units", {Raw(0, 8, true), Raw(8, 12, true)}, 1},
      {"an empty middle fragment", {Raw(0, 8, true), Raw(8, 0, true)}, 1},
  };
  for (const Case& c : cases) {
    Reassembly6 r;
    for (const base::Bytes& f : c.fragments) EXPECT_FALSE(r.Add(f, kStart)) << c.name;
    EXPECT_EQ(r.Held(), c.held) << c.name;
  }
}

// Four fragments of one datagram, the first beyond the end that the second sets: the stack
// once kept two of them unfreed. Here the first two go at the second, and the last two make
// a datagram of their own.
TEST(Reassembly6, FragmentsBeyondTheEndGoAtOnce) {
  Reassembly6 r;
  const base::Bytes whole = IPv6Packet(kPeer, kSelf, kProtoUDP, Payload(1208));
  const std::vector<base::Bytes> parts = testing::Fragments6(whole, {1200}, 7);
  EXPECT_FALSE(r.Add(Raw(5120, 8, true), kStart));
  EXPECT_FALSE(r.Add(Raw(1200, 8, false), kStart));
  EXPECT_EQ(r.Held(), 0u);
  EXPECT_FALSE(r.Add(parts[0], kStart));
  EXPECT_EQ(r.Add(parts[1], kStart), whole);
  EXPECT_EQ(r.Held(), 0u);
}

TEST(Reassembly6, ADatagramWaitsAMinuteAtMostAndTheOldestGivesWay) {
  Reassembly6 r;
  ASSERT_FALSE(r.Add(Raw(0, 8, true, 1), kStart));
  ASSERT_FALSE(r.Add(Raw(0, 8, true, 2), kStart + 30s));
  // The first is a minute old when another fragment comes.
  ASSERT_FALSE(r.Add(Raw(0, 8, true, 3), kStart + 60s));
  EXPECT_EQ(r.Held(), 2u);
  EXPECT_FALSE(r.Add(Raw(8, 8, false, 1), kStart + 60s));  // starts anew, incomplete
  EXPECT_EQ(r.Held(), 3u);

  Reassembly6 full;
  for (uint32_t id = 0; id < Reassembly6::kMaxDatagrams; ++id) {
    ASSERT_FALSE(full.Add(Raw(0, 8, true, id), kStart));
  }
  ASSERT_FALSE(full.Add(Raw(0, 8, true, 99), kStart));  // takes the place of id 0
  EXPECT_EQ(full.Held(), Reassembly6::kMaxDatagrams);
  EXPECT_TRUE(full.Add(Raw(8, 8, false, 1), kStart));   // id 1 still waited
  EXPECT_FALSE(full.Add(Raw(8, 8, false, 0), kStart));  // id 0 begins again
}

TEST(Reassembly6, DatagramsOfOtherSourcesAreApart) {
  Reassembly6 r;
  const base::Bytes whole = IPv6Packet(kPeer, kSelf, kProtoUDP, Payload(16));
  const std::vector<base::Bytes> parts = testing::Fragments6(whole, {8}, 7);
  ASSERT_FALSE(r.Add(parts[0], kStart));
  EXPECT_FALSE(r.Add(Raw(8, 8, false, 7, 0x5a, kOther), kStart));
  EXPECT_EQ(r.Add(parts[1], kStart), whole);
}

}  // namespace
}  // namespace tarn::netstack::detail
