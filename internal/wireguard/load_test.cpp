// The load path: the per-source rate limiter on a fake clock, and a device under a flood of
// handshake initiations that answers with cookie replies and still lets in a peer that
// comes back with its cookie.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "internal/keys/keys.h"
#include "internal/wireguard/cookie.h"
#include "internal/wireguard/device.h"
#include "internal/wireguard/fakes_test.h"
#include "internal/wireguard/messages.h"
#include "internal/wireguard/ratelimiter.h"

namespace tarn::wireguard {
namespace {

using namespace std::chrono_literals;

net::Addr Ip(const char* text) { return *net::ParseAddr(text); }

TEST(Ratelimiter, BurstThenSteadyRatePerSource) {
  base::FakeClock clock;
  Ratelimiter limiter(clock);
  auto allowed = [&](const char* source, int tries) {
    int n = 0;
    for (int i = 0; i < tries; ++i) n += limiter.Allow(Ip(source)) ? 1 : 0;
    return n;
  };
  EXPECT_EQ(allowed("192.0.2.1", 10), Ratelimiter::kBurst);
  EXPECT_EQ(allowed("::ffff:192.0.2.1", 1), 0) << "an IPv4-mapped address is the same source";
  EXPECT_EQ(allowed("192.0.2.2", 10), Ratelimiter::kBurst) << "each IPv4 address has its own";
  EXPECT_EQ(allowed("2001:db8:1:2::1", 10), Ratelimiter::kBurst);
  EXPECT_EQ(allowed("2001:db8:1:2:ffff::9", 1), 0) << "one IPv6 /64 is one source";
  EXPECT_EQ(allowed("2001:db8:1:3::1", 1), 1);

  // Tokens come back at the steady rate, never beyond the burst.
  clock.Advance(std::chrono::milliseconds(1000 / Ratelimiter::kPacketsPerSecond));
  EXPECT_EQ(allowed("192.0.2.1", 3), 1);
  clock.Advance(10s);
  EXPECT_EQ(allowed("192.0.2.1", 10), Ratelimiter::kBurst);
}

TEST(Ratelimiter, ForgetsIdleSourcesSoAFloodOfAddressesStaysBounded) {
  base::FakeClock clock;
  Ratelimiter limiter(clock);
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 5000; ++i) {
      const auto a = net::Addr::V4({10, uint8_t(round), uint8_t(i >> 8), uint8_t(i)});
      limiter.Allow(a);
    }
    EXPECT_LE(limiter.Tracked(), 5001u);
    clock.Advance(1500ms);
  }
  limiter.Allow(Ip("192.0.2.1"));
  EXPECT_EQ(limiter.Tracked(), 1u);
}

struct ClockedNode {
  keys::PrivateKey key = *keys::NewPrivateKey();
  base::FakeClock clock;
  std::shared_ptr<testing::MemAdapter> adapter = std::make_shared<testing::MemAdapter>();
  std::shared_ptr<testing::MemTransport> transport;
  std::shared_ptr<Device> device;
};

// A handshake initiation with a valid mac1 for `to` and nothing valid behind it: what a
// flood that knows the public key sends.
std::vector<uint8_t> JunkInitiation(base::Clock& clock, const keys::PublicKey& to, uint32_t i) {
  MessageInitiation msg;
  std::memset(&msg, 0, sizeof msg);
  StoreLE32(reinterpret_cast<uint8_t*>(&msg), kMessageInitiation);
  msg.sender = 0x10000 + i;
  for (size_t k = 0; k < sizeof msg.ephemeral; ++k) msg.ephemeral[k] = uint8_t(i * 31 + k);
  CookieGenerator macs(clock);
  Key key;
  std::copy(to.Bytes().begin(), to.Bytes().end(), key.begin());
  macs.Init(key);
  auto bytes = std::span(reinterpret_cast<uint8_t*>(&msg), sizeof msg);
  macs.AddMacs(bytes);
  return {bytes.begin(), bytes.end()};
}

TEST(DeviceUnderLoad, AnswersWithCookiesAndLetsInAPeerThatHasOne) {
  auto net = std::make_shared<testing::MemNetwork>();
  // Each device on a clock of its own: b stays under load while its clock stands still, and
  // a's handshake retries come when the test moves a's clock.
  ClockedNode a, b;
  for (auto [n, name] : {std::pair<ClockedNode*, const char*>{&a, "mem:a"}, {&b, "mem:b"}}) {
    n->transport = std::make_shared<testing::MemTransport>(net, name);
    n->device = std::make_shared<Device>(n->adapter, n->transport,
                                         DeviceOptions{{[name](std::string_view l) { if (getenv("WG_TEST_VERBOSE")) fprintf(stderr, "%s: %.*s\n", name, int(l.size()), l.data()); }, {}}, &n->clock, 2});
    ASSERT_TRUE(n->device->IpcSet("private_key=" + n->key.Hex() + "\n"));
    ASSERT_TRUE(n->device->Up());
  }
  ASSERT_TRUE(a.device->IpcSet("public_key=" + b.key.Public().Hex() +
                               "\nallowed_ip=10.0.0.2/32\nendpoint=mem:b\n"));
  ASSERT_TRUE(b.device->IpcSet("public_key=" + a.key.Public().Hex() + "\nallowed_ip=10.0.0.1/32\n"));

  // The flood arrives while b's handshake task is stuck sending (an initiation of its own to
  // a peer behind a full socket), so it piles up as it would when the task cannot keep up.
  const auto stranger = *keys::NewPrivateKey();
  ASSERT_TRUE(b.device->IpcSet("public_key=" + stranger.Public().Hex() +
                               "\nallowed_ip=10.0.0.9/32\nendpoint=mem:nowhere\n"));
  b.transport->HoldSends(true);
  b.adapter->Inject(testing::Ipv4Packet({10, 0, 0, 2}, {10, 0, 0, 9}, "wakes the stranger"));
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       b.transport->HeldSends() == 0 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(b.transport->HeldSends(), 1u);
  constexpr uint32_t kFlood = 600;  // over the load mark, under the queue's limit
  for (uint32_t i = 0; i < kFlood; ++i) {
    net->Route(fmt::format("mem:flood{}", i), "mem:b", JunkInitiation(b.clock, b.key.Public(), i));
  }
  // The peer's first initiation waits behind the flood.
  const auto ping = testing::Ipv4Packet({10, 0, 0, 1}, {10, 0, 0, 2}, "under load");
  a.adapter->Inject(ping);
  (void)b.transport->TakeSent();
  b.transport->HoldSends(false);

  auto cookie_replies_to = [&](const std::vector<std::vector<uint8_t>>& sent, auto wanted) {
    size_t n = 0;
    for (const auto& d : sent) {
      if (MessageTypeOf(d.data(), d.size()) == kMessageCookieReply &&
          wanted(LoadLE32(d.data() + 4))) {
        ++n;
      }
    }
    return n;
  };

  // The peer's first initiation gets a cookie reply, and a retry that carries the cookie's
  // mac2 completes the handshake while b is still under load.
  std::vector<uint8_t> got;
  for (int round = 0; round < 10 && got.empty(); ++round) {
    got = b.adapter->Await(1s);
    if (got.empty()) a.clock.Advance(6s);  // the next retry
  }
  EXPECT_EQ(got, ping);
  auto a_sent = a.transport->TakeSent();
  std::set<uint32_t> a_senders;
  for (const auto& d : a_sent) {
    if (MessageTypeOf(d.data(), d.size()) == kMessageInitiation) a_senders.insert(LoadLE32(d.data() + 4));
  }
  auto b_sent = b.transport->TakeSent();
  EXPECT_GT(cookie_replies_to(b_sent, [&](uint32_t r) { return a_senders.count(r) > 0; }), 0u)
      << "the peer got in without a cookie: b was not under load";
  // Most of the flood was answered with cookie replies rather than handshake work.
  EXPECT_GT(cookie_replies_to(b_sent, [](uint32_t r) { return r >= 0x10000; }), kFlood / 2);
  a.device->Close();
  b.device->Close();
}

}  // namespace
}  // namespace tarn::wireguard
