// The handshake, the replay window, allowed IPs, cookies and session indices.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>

#include "internal/base/clock.h"
#include "internal/wireguard/allowedips.h"
#include "internal/wireguard/constants.h"
#include "internal/wireguard/cookie.h"
#include "internal/wireguard/index_table.h"
#include "internal/wireguard/messages.h"
#include "internal/wireguard/noise.h"
#include "internal/wireguard/replay.h"

namespace tarn::wireguard {
namespace {

StaticIdentity NewIdentity() { return MakeStaticIdentity(NewEphemeralKey()); }

// The monotonic reading that goes with a wall time, for the rules that measure ages.
base::MonoTime M(base::Time t) {
  return base::MonoTime{} + std::chrono::duration_cast<base::Duration>(t.time_since_epoch());
}

// Initiator i and responder r, each with a handshake for the other.
struct Pair {
  StaticIdentity i = NewIdentity(), r = NewIdentity();
  Handshake at_i, at_r;
  base::Time now = base::Time{} + std::chrono::hours(1000000);
  Pair(const Key& psk_i = {}, const Key& psk_r = {}) {
    at_i.remote_static = r.public_key;
    at_r.remote_static = i.public_key;
    at_i.preshared_key = psk_i;
    at_r.preshared_key = psk_r;
  }
  Handshake* Lookup(const Key& k) { return k == i.public_key ? &at_r : nullptr; }
  Handshake* Consume(const MessageInitiation& m, base::Time t) {
    return ConsumeInitiation(r, m, M(t), [&](const Key& k) { return Lookup(k); });
  }
  // A whole handshake at `t`; true when both sides derived mirrored sessions.
  bool Complete(base::Time t) {
    MessageInitiation init;
    MessageResponse resp;
    Keypair ki, kr;
    if (!CreateInitiation(i, at_i, t, 1, init) || Consume(init, t) != &at_r ||
        !CreateResponse(at_r, 2, resp) || !ConsumeResponse(i, at_i, resp) ||
        !BeginSession(at_i, M(t), ki) || !BeginSession(at_r, M(t), kr)) {
      return false;
    }
    return ki.send_key == kr.receive_key && ki.receive_key == kr.send_key;
  }
};

TEST(Noise, HandshakeDerivesMirroredSessions) {
  Pair p;
  MessageInitiation init;
  ASSERT_TRUE(CreateInitiation(p.i, p.at_i, p.now, 11, init));
  ASSERT_EQ(p.Consume(init, p.now), &p.at_r);
  MessageResponse resp;
  ASSERT_TRUE(CreateResponse(p.at_r, 22, resp));
  EXPECT_EQ(resp.receiver, 11u);
  ASSERT_TRUE(ConsumeResponse(p.i, p.at_i, resp));
  Keypair ki, kr;
  ASSERT_TRUE(BeginSession(p.at_i, M(p.now), ki));
  ASSERT_TRUE(BeginSession(p.at_r, M(p.now), kr));
  EXPECT_EQ(ki.send_key, kr.receive_key);
  EXPECT_EQ(ki.receive_key, kr.send_key);
  EXPECT_NE(ki.send_key, ki.receive_key);
  EXPECT_TRUE(ki.initiator);
  EXPECT_FALSE(kr.initiator);
  EXPECT_EQ(ki.remote_index, 22u);
  EXPECT_EQ(kr.remote_index, 11u);
  // Sessions work: what one seals the other opens.
  uint8_t buf[32] = "hello";
  Seal(buf, ki.send_key, 0, Bytes(buf, 16), Bytes());
  uint8_t out[16];
  EXPECT_TRUE(Open(out, kr.receive_key, 0, Bytes(buf, 32), Bytes()));
  EXPECT_STREQ(reinterpret_cast<char*>(out), "hello");
  EXPECT_FALSE(Open(out, kr.receive_key, 1, Bytes(buf, 32), Bytes()));
}

TEST(Noise, InitiationRefusals) {
  {
    Pair p;  // a replayed initiation, or one not newer than the last
    MessageInitiation init;
    ASSERT_TRUE(CreateInitiation(p.i, p.at_i, p.now, 1, init));
    ASSERT_NE(p.Consume(init, p.now), nullptr);
    EXPECT_EQ(p.Consume(init, p.now + std::chrono::seconds(1)), nullptr);
  }
  {
    Pair p;  // a fresh one too soon after the last
    MessageInitiation a, b;
    ASSERT_TRUE(CreateInitiation(p.i, p.at_i, p.now, 1, a));
    ASSERT_TRUE(CreateInitiation(p.i, p.at_i, p.now + std::chrono::seconds(1), 2, b));
    ASSERT_NE(p.Consume(a, p.now), nullptr);
    EXPECT_EQ(p.Consume(b, p.now + std::chrono::milliseconds(5)), nullptr);
    EXPECT_NE(p.Consume(b, p.now + kHandshakeInitiationRate), nullptr);
  }
  {
    Pair p;  // a flipped bit anywhere in the encrypted part
    MessageInitiation init;
    ASSERT_TRUE(CreateInitiation(p.i, p.at_i, p.now, 1, init));
    for (size_t off : {offsetof(MessageInitiation, ephemeral) + 3,
                       offsetof(MessageInitiation, encrypted_static) + 5,
                       offsetof(MessageInitiation, encrypted_timestamp) + 1}) {
      MessageInitiation bad = init;
      reinterpret_cast<uint8_t*>(&bad)[off] ^= 1;
      EXPECT_EQ(p.Consume(bad, p.now), nullptr) << off;
    }
  }
  {
    Pair p;  // an initiator the responder does not know
    MessageInitiation init;
    ASSERT_TRUE(CreateInitiation(p.i, p.at_i, p.now, 1, init));
    EXPECT_EQ(ConsumeInitiation(p.r, init, M(p.now), [](const Key&) { return nullptr; }), nullptr);
  }
}

// The DH of the static keys is computed at a peer's first handshake, not when it is
// configured; what it caches must be exactly the eager DH, and follow a change of our key.
TEST(Noise, StaticStaticIsComputedWhenNeededAndFollowsTheKey) {
  Pair p;
  EXPECT_EQ(p.at_i.static_static_generation, 0u);  // configuring cost no DH
  Key eager_i, eager_r;
  ASSERT_TRUE(X25519(eager_i, p.i.private_key, p.r.public_key));
  ASSERT_TRUE(X25519(eager_r, p.r.private_key, p.i.public_key));
  ASSERT_TRUE(p.Complete(p.now));
  EXPECT_EQ(p.at_i.precomputed_static_static, eager_i);
  EXPECT_EQ(p.at_r.precomputed_static_static, eager_r);
  EXPECT_EQ(p.at_i.static_static_generation, p.i.generation);

  // The responder's handshake computed eagerly before, the initiator's lazily: the same.
  Pair q;
  StaticStatic(q.r, q.at_r);
  ASSERT_TRUE(q.Complete(q.now));
  EXPECT_EQ(q.at_r.precomputed_static_static, StaticStatic(q.r, q.at_r));

  // The initiator takes a new key; its cached DH belongs to the old one and must not be
  // used (the responder learns the new public key and forgets its own DH).
  const auto later = p.now + std::chrono::seconds(1);
  p.i = NewIdentity();
  EXPECT_NE(p.i.generation, p.at_i.static_static_generation);
  p.at_r.remote_static = p.i.public_key;
  ForgetStaticStatic(p.at_r);
  p.at_r.latest_timestamp = {};
  ASSERT_TRUE(p.Complete(later));
  Key fresh;
  ASSERT_TRUE(X25519(fresh, p.i.private_key, p.r.public_key));
  EXPECT_EQ(p.at_i.precomputed_static_static, fresh);

  // A peer key whose DH is unusable (a low-order point) starts no handshake.
  Pair bad;
  bad.at_i.remote_static = Key{};
  ForgetStaticStatic(bad.at_i);
  MessageInitiation init;
  EXPECT_FALSE(CreateInitiation(bad.i, bad.at_i, bad.now, 1, init));
  EXPECT_TRUE(IsZero(bad.at_i.precomputed_static_static));
}

TEST(Noise, PresharedKeysMustMatch) {
  Key psk{};
  psk[0] = 1;
  Pair p(psk, Key{});
  MessageInitiation init;
  ASSERT_TRUE(CreateInitiation(p.i, p.at_i, p.now, 1, init));
  ASSERT_NE(p.Consume(init, p.now), nullptr);  // the psk enters only with the response
  MessageResponse resp;
  ASSERT_TRUE(CreateResponse(p.at_r, 2, resp));
  EXPECT_FALSE(ConsumeResponse(p.i, p.at_i, resp));
}

TEST(ReplayWindow, AcceptsEachCounterOnceWithinTheWindow) {
  struct Step {
    uint64_t counter;
    bool accepted;
  } steps[] = {
      {0, true},     {0, false},  {1, true},  {5, true},  {3, true},  {5, false},
      {2000, true},  {4, true},   {9000, true},
      {9000 - ReplayWindow::kWindowSize, true},       // the oldest still in the window
      {9000 - ReplayWindow::kWindowSize - 1, false},  // one older
      {100000, true}, {9001, false}, {99999, true},  {kRejectAfterMessages, false},
  };
  ReplayWindow w;
  for (const auto& s : steps) EXPECT_EQ(w.Accept(s.counter), s.accepted) << s.counter;
}

TEST(AllowedIPs, LongestPrefixWins) {
  AllowedIPs t;
  Peer* a = reinterpret_cast<Peer*>(1);
  Peer* b = reinterpret_cast<Peer*>(2);
  Peer* c = reinterpret_cast<Peer*>(3);
  auto P = [](const char* s) { return net::ParsePrefix(s)->Masked(); };
  t.Insert(P("0.0.0.0/0"), a);
  t.Insert(P("10.0.0.0/8"), b);
  t.Insert(P("10.1.2.3/32"), c);
  t.Insert(P("10.1.0.0/16"), a);
  t.Insert(P("fd00::/8"), b);
  t.Insert(P("fd00::1/128"), c);
  struct Case {
    const char* addr;
    Peer* want;
  } cases[] = {{"10.1.2.3", c}, {"10.1.2.4", a}, {"10.2.0.1", b},  {"192.168.1.1", a},
               {"fd00::1", c},  {"fd00::2", b},  {"2001::1", nullptr}};
  for (const auto& cs : cases) EXPECT_EQ(t.Lookup(*net::ParseAddr(cs.addr)), cs.want) << cs.addr;

  t.RemoveByPeer(a);
  EXPECT_EQ(t.Lookup(*net::ParseAddr("10.1.2.4")), b);
  EXPECT_EQ(t.Lookup(*net::ParseAddr("192.168.1.1")), nullptr);
  EXPECT_EQ(t.Lookup(*net::ParseAddr("10.1.2.3")), c);
  // Re-inserting a prefix moves it to the new owner.
  t.Insert(P("10.1.2.3/32"), b);
  EXPECT_EQ(t.Lookup(*net::ParseAddr("10.1.2.3")), b);
  EXPECT_TRUE(t.EntriesForPeer(a).empty());
  auto of_b = t.EntriesForPeer(b);
  ASSERT_EQ(of_b.size(), 3u);
  EXPECT_EQ(of_b[0].String(), "10.0.0.0/8");
  EXPECT_EQ(of_b[1].String(), "10.1.2.3/32");
  EXPECT_EQ(of_b[2].String(), "fd00::/8");
}

// Random inserts, moves and removals over a small address space, so prefixes nest and
// overlap, checked after every step against a plain list of (prefix, owner).
TEST(AllowedIPs, AgreesWithAPlainListThroughInsertsAndRemovals) {
  std::mt19937 rng(20261216);
  auto pick = [&](int n) { return int(rng() % uint32_t(n)); };
  Peer* const peers[] = {reinterpret_cast<Peer*>(8), reinterpret_cast<Peer*>(16),
                         reinterpret_cast<Peer*>(24), reinterpret_cast<Peer*>(32)};
  const int v4_bits[] = {0, 8, 16, 22, 23, 24, 30, 31, 32};
  const int v6_bits[] = {0, 8, 64, 120, 127, 128};
  auto random_addr = [&](bool v4) {
    if (v4) return net::Addr::V4({10, uint8_t(pick(2)), uint8_t(pick(4)), uint8_t(pick(4) * 64 + pick(2))});
    std::array<uint8_t, 16> b{0xfd};
    b[1] = uint8_t(pick(2));
    b[15] = uint8_t(pick(4));
    return net::Addr::V6(b);
  };
  std::map<std::string, std::pair<net::Prefix, Peer*>> want;  // by the prefix's text
  AllowedIPs t;
  for (int step = 0; step < 600; ++step) {
    Peer* const peer = peers[pick(4)];
    if (pick(10) == 0) {
      t.RemoveByPeer(peer);
      std::erase_if(want, [&](const auto& e) { return e.second.second == peer; });
    } else {
      const bool v4 = pick(3) != 0;
      const int bits = v4 ? v4_bits[pick(9)] : v6_bits[pick(6)];
      const net::Prefix p = net::Prefix(random_addr(v4), bits).Masked();
      t.Insert(p, peer);
      want[p.String()] = {p, peer};
    }
    for (int probe = 0; probe < 8; ++probe) {
      const net::Addr a = random_addr(pick(3) != 0);
      Peer* best = nullptr;
      int best_bits = -1;
      for (const auto& [_, e] : want) {
        if (e.first.Contains(a) && e.first.Bits() > best_bits) {
          best = e.second;
          best_bits = e.first.Bits();
        }
      }
      ASSERT_EQ(t.Lookup(a), best) << "step " << step << " address " << a.String();
    }
    for (Peer* p : peers) {
      std::vector<net::Prefix> mine;
      for (const auto& [_, e] : want) {
        if (e.second == p) mine.push_back(e.first);
      }
      // Address order: IPv4 first, then by address, a shorter prefix before a longer one.
      std::sort(mine.begin(), mine.end(), [](const net::Prefix& x, const net::Prefix& y) {
        if (x.Addr().Is4() != y.Addr().Is4()) return x.Addr().Is4();
        const auto xb = x.Addr().Bytes(), yb = y.Addr().Bytes();
        if (!std::ranges::equal(xb, yb)) return std::ranges::lexicographical_compare(xb, yb);
        return x.Bits() < y.Bits();
      });
      ASSERT_EQ(t.EntriesForPeer(p), mine) << "step " << step;
    }
  }
}

TEST(Cookies, ReplyMakesMac2ValidForThatSourceOnly) {
  base::FakeClock clock;
  Key responder_pub = NewIdentity().public_key;
  CookieChecker checker(clock);
  checker.Init(responder_pub);
  CookieGenerator gen(clock);
  gen.Init(responder_pub);

  MessageInitiation msg{};
  msg.type = kMessageInitiation;
  auto bytes = std::span(reinterpret_cast<uint8_t*>(&msg), sizeof msg);
  const std::vector<uint8_t> src = {1, 2, 3, 4, 0, 80}, other = {1, 2, 3, 5, 0, 80};
  gen.AddMacs(bytes);
  EXPECT_TRUE(checker.CheckMac1(bytes));
  EXPECT_FALSE(checker.CheckMac2(bytes, src));  // no cookie yet: mac2 is zero

  MessageCookieReply reply = checker.CreateReply(bytes, msg.sender, src);
  ASSERT_TRUE(gen.ConsumeReply(reply));
  EXPECT_FALSE(gen.ConsumeReply(reply));  // only once per message sent
  gen.AddMacs(bytes);
  EXPECT_TRUE(checker.CheckMac2(bytes, src));
  EXPECT_FALSE(checker.CheckMac2(bytes, other));

  msg.ephemeral[0] ^= 1;  // any change to the message breaks both macs
  EXPECT_FALSE(checker.CheckMac1(bytes));
  msg.ephemeral[0] ^= 1;

  // The secret turns over after two minutes, and the sender stops using an old cookie.
  clock.Advance(kCookieRefreshTime);
  EXPECT_FALSE(checker.CheckMac2(bytes, src));
  gen.AddMacs(bytes);
  EXPECT_TRUE(IsZero(Bytes(msg.mac2, kMacLen)));
}

TEST(IndexTable, NeverHandsOutTheStunCookie) {
  EXPECT_TRUE(IndexTable::Forbidden(0x42a41221));
  const uint8_t wire[4] = {0x21, 0x12, 0xa4, 0x42};
  EXPECT_TRUE(IndexTable::Forbidden(LoadLE32(wire)));
  EXPECT_FALSE(IndexTable::Forbidden(0x2112a442));
}

}  // namespace
}  // namespace tarn::wireguard
