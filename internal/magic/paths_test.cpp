// Path finding on a fake clock: punching, freshness of direct paths, punch replies, STUN
// rounds and answers, the relay registration and the path texts.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "internal/magic/fixture_test.h"
#include "internal/magic/probe.h"
#include "internal/magic/stun.h"
#include "internal/relay/frames.h"

namespace tarn::magic {
namespace {

// Lets a resolver held on `p` go when the test ends, also after a failed check.
struct LetGo {
  std::promise<void>& p;
  ~LetGo() {
    try {
      p.set_value();
    } catch (const std::future_error&) {  // already let go
    }
  }
};

using namespace testing;

Bytes Probe(uint32_t id) {
  auto p = EncodeProbe(id);
  return Bytes(p.begin(), p.end());
}

Bytes Ack(const AddrPort& seen) {
  std::array<uint8_t, relay::kMaxHelloAckSize> out{};
  const size_t n = relay::EncodeHelloAck(seen.Addr().Bytes(), seen.Port(), out);
  return Bytes(out.begin(), out.begin() + n);
}

const AddrPort kMappedA(Addr::V4({198, 18, 7, 1}), 41000);
const AddrPort kMappedB(Addr::V4({198, 18, 7, 2}), 42000);

// Binding requests that reached a fake STUN server, without waiting.
std::vector<TxID> Requests(const UdpPeer& server) {
  std::vector<TxID> out;
  for (auto& d : server.Drain()) {
    if (auto tx = ReadBindingRequest(d.data)) out.push_back(*tx);
  }
  return out;
}

Config WithSTUN(const UdpPeer& server) {
  Config c;
  c.stun_servers = std::vector{server.Addr().String()};
  return c;
}

// The relay at the peer, with a token of 0xC3 bytes.
Config WithPeerRelay(const UdpPeer& relay) {
  Config c;
  c.relay_addr = relay.Addr();
  c.relay_token.fill(0xC3);
  return c;
}

TEST(PunchTest, ProbesEveryCandidateUntilTheNodeIsHeard) {
  UdpPeer a1, a2;
  TestBind t({}, [&](Bind& b) { b.SetPeerCandidates(2, std::vector{a1.Addr(), a2.Addr()}); });
  EXPECT_EQ(CountProbes(a1), 1u) << "the first punch round runs at Open";
  EXPECT_EQ(CountProbes(a2), 1u);
  t.Step(3s);
  EXPECT_EQ(CountProbes(a1), 1u);
  EXPECT_EQ(CountProbes(a2), 1u);

  // Node 2's probe gets through at t=3 s: it is answered, and probing stops while its path
  // is fresh (45 s: up to and including the tick at 45 s; the tick at 48 s probes again).
  a1.SendTo(t.addr, Probe(2));
  auto reply = a1.Recv();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->data, Probe(kSelf));
  EXPECT_EQ(t.bind->PeerPath(2), "direct " + a1.Addr().String());
  EXPECT_EQ(t.logs->Count("magic: node 2 punched through from " + a1.Addr().String()), 1u);
  for (int tick = 2; tick <= 15; ++tick) {
    t.Step(3s);
    EXPECT_EQ(CountProbes(a1) + CountProbes(a2), 0u) << "tick " << tick;
  }
  t.Step(3s);
  EXPECT_EQ(CountProbes(a1), 1u);
  EXPECT_EQ(CountProbes(a2), 1u);
}

TEST(PunchTest, ProbeFromANewPortOfACandidateIPMovesThePath) {
  UdpPeer candidate, moved;  // both on 127.0.0.1
  TestBind t;
  t.bind->SetPeerCandidates(2, std::vector{candidate.Addr()});
  moved.SendTo(t.addr, Probe(2));
  auto reply = moved.Recv();
  ASSERT_TRUE(reply) << "the reply goes to the port the probe came from";
  EXPECT_EQ(reply->data, Probe(kSelf));
  EXPECT_EQ(t.bind->PeerPath(2), "direct " + moved.Addr().String());
  ASSERT_TRUE(t.Send(2, WG(1)));
  EXPECT_EQ(Payloads(moved), std::vector<Bytes>{WG(1)});
}

TEST(PunchTest, RepliesAreSpacedBySecond) {
  UdpPeer a;
  TestBind t;
  t.bind->SetPeerCandidates(2, std::vector{a.Addr()});
  auto replies = [&] {
    t.Barrier();
    return CountProbes(a);
  };
  a.SendTo(t.addr, Probe(2));
  EXPECT_EQ(replies(), 1u);
  t.clock->Advance(500ms);
  a.SendTo(t.addr, Probe(2));
  EXPECT_EQ(replies(), 0u) << "0.5 s after the last reply";
  t.clock->Advance(700ms);
  a.SendTo(t.addr, Probe(2));
  EXPECT_EQ(replies(), 1u) << "1.2 s after the last reply";
}

TEST(PunchTest, ProbesFromStrangersAreNeitherAnsweredNorRecorded) {
  UdpPeer a, elsewhere({127, 0, 0, 2});
  TestBind t;
  t.bind->SetPeerCandidates(2, std::vector{a.Addr()});
  struct Case {
    const char* name;
    const UdpPeer& from;
    Bytes probe;
  };
  const Case cases[] = {
      {"unknown node", a, Probe(3)},
      {"IP that is no candidate", elsewhere, Probe(2)},
      {"five bytes", a, Bytes{0xBB, 0x01, 0, 0, 0}},
      {"second byte not 1", a, Bytes{0xBB, 0x02, 0, 0, 0, 2}},
  };
  for (const Case& c : cases) {
    c.from.SendTo(t.addr, c.probe);
    t.Barrier();
    EXPECT_EQ(CountProbes(c.from), 0u) << c.name;
    EXPECT_EQ(t.bind->PeerPath(2), "searching") << c.name;
  }
  EXPECT_EQ(t.bind->PeerPath(3), "unknown");
}

TEST(PathTest, FreshnessAndTexts) {
  UdpPeer relay, a;
  Config cfg;
  cfg.relay_addr = relay.Addr();
  TestBind t(cfg);
  EXPECT_EQ(t.bind->PeerPath(2), "unknown");
  t.bind->SetPeerCandidates(2, std::vector{a.Addr()});
  EXPECT_EQ(t.bind->PeerPath(2), "searching");

  a.SendTo(t.addr, WG(1));
  ASSERT_TRUE(t.Next());
  t.clock->Advance(44900ms);
  EXPECT_EQ(t.bind->PeerPath(2), "direct " + a.Addr().String());
  t.clock->Advance(100ms);
  EXPECT_EQ(t.bind->PeerPath(2), "searching") << "exactly 45 s is not fresh";

  Bytes frame = {relay::kTypeDataFromRelay, 0, 0, 0, 2};
  Bytes wg = WG(2);
  frame.insert(frame.end(), wg.begin(), wg.end());
  relay.SendTo(t.addr, frame);
  ASSERT_TRUE(t.Next());
  EXPECT_EQ(t.bind->PeerPath(2), "relay");
  t.clock->Advance(44900ms);
  EXPECT_EQ(t.bind->PeerPath(2), "relay");
  t.clock->Advance(100ms);
  EXPECT_EQ(t.bind->PeerPath(2), "searching");

  t.bind->RemovePeer(2);
  EXPECT_EQ(t.bind->PeerPath(2), "unknown");
}

TEST(PathTest, WithoutARelayThePathIsNeverRelay) {
  UdpPeer relaylike;
  TestBind t;
  t.bind->SetPeerCandidates(2, {});
  relaylike.SendTo(t.addr, Bytes{relay::kTypeDataFromRelay, 0, 0, 0, 2, 1, 2, 3});
  t.Barrier();
  EXPECT_EQ(t.bind->PeerPath(2), "searching");
  EXPECT_FALSE(t.bind->RelayConnected());
}

TEST(RelayTest, HelloScheduleAndConnectedWindow) {
  UdpPeer relay;
  const Config cfg = WithPeerRelay(relay);
  TestBind t(cfg);
  const auto hello = relay::EncodeHello(kSelf, cfg.relay_token);
  auto hellos = [&] {
    size_t n = 0;
    for (auto& d : relay.Drain()) {
      EXPECT_EQ(d.data, Bytes(hello.begin(), hello.end()));
      n += IsHello(d.data);
    }
    return n;
  };
  EXPECT_EQ(hellos(), 1u) << "a hello at Open";
  EXPECT_FALSE(t.bind->RelayConnected());
  t.Step(3s);
  EXPECT_EQ(hellos(), 1u) << "every 3 s while not acknowledged";

  relay.SendTo(t.addr, Ack(kMappedA));
  t.Barrier();
  EXPECT_TRUE(t.bind->RelayConnected());
  EXPECT_EQ(t.bind->PublicAddr(), kMappedA) << "the relay's view while nothing better is known";
  for (int s = 6; s <= 18; s += 3) {
    t.Step(3s);
    EXPECT_EQ(hellos(), 0u) << "t=" << s;
  }
  t.Step(3s);  // t = 21 s, the hello tick fell at 20 s
  EXPECT_EQ(hellos(), 1u);

  // Connected for 2 x 20 s + 5 s after the acknowledgement at t = 3 s.
  t.clock->Advance(26900ms);
  EXPECT_TRUE(t.bind->RelayConnected());
  t.clock->Advance(100ms);
  EXPECT_FALSE(t.bind->RelayConnected());
}

// A new registration's relay token goes to the relay at once and in every hello after it.
TEST(RelayTest, ANewTokenIsToldAtOnce) {
  UdpPeer relay;
  const Config cfg = WithPeerRelay(relay);
  TestBind t(cfg);
  ASSERT_EQ(relay.Drain().size(), 1u);  // the hello at Open
  relay::Token fresh;
  fresh.fill(0x7E);
  const auto hello = relay::EncodeHello(kSelf, fresh);
  t.bind->SetRelayToken(fresh);
  auto told = relay.Recv();
  ASSERT_TRUE(told) << "no hello after the new token";
  EXPECT_EQ(told->data, Bytes(hello.begin(), hello.end()));
  t.Step(3s);
  for (auto& d : relay.Drain()) {
    if (IsHello(d.data)) {
      EXPECT_EQ(d.data, Bytes(hello.begin(), hello.end()));
    }
  }
}

TEST(RelayTest, NoRelayNoHello) {
  UdpPeer stray;
  TestBind t;
  stray.SendTo(t.addr, Ack(kMappedA));
  t.Barrier();
  EXPECT_FALSE(t.bind->RelayConnected());
  EXPECT_FALSE(t.bind->PublicAddr());
}

TEST(STUNRoundTest, AnswersSetThePublicEndpointOnce) {
  UdpPeer server, impostor;
  TestBind t(WithSTUN(server));
  auto reqs = Requests(server);
  ASSERT_EQ(reqs.size(), 1u) << "a STUN round at Open";

  // An answer from an address that is no STUN server is dropped.
  impostor.SendTo(t.addr, EncodeBindingSuccess(reqs[0], kMappedB));
  t.Barrier();
  EXPECT_FALSE(t.bind->PublicAddr());

  server.SendTo(t.addr, EncodeBindingSuccess(reqs[0], kMappedA));
  t.Barrier();
  EXPECT_EQ(t.bind->PublicAddr(), kMappedA);
  EXPECT_EQ(t.logs->Count("magic: public endpoint " + kMappedA.String()), 1u);

  // A second answer to the same request, and an answer to a request never sent.
  TxID never{};
  never.fill(0x77);
  server.SendTo(t.addr, EncodeBindingSuccess(reqs[0], kMappedB));
  server.SendTo(t.addr, EncodeBindingSuccess(never, kMappedB));
  t.Barrier();
  EXPECT_EQ(t.bind->PublicAddr(), kMappedA);
  EXPECT_TRUE(t.Next(10ms) == std::nullopt) << "STUN is never given to WireGuard";
}

TEST(STUNRoundTest, EveryAnswerWinsAndRelayAcksNeverReplaceIt) {
  UdpPeer server, relay;
  Config cfg = WithSTUN(server);
  cfg.relay_addr = relay.Addr();
  TestBind t(cfg);
  relay.SendTo(t.addr, Ack(kMappedB));
  t.Barrier();
  EXPECT_EQ(t.bind->PublicAddr(), kMappedB);

  auto reqs = Requests(server);
  ASSERT_EQ(reqs.size(), 1u);
  server.SendTo(t.addr, EncodeBindingSuccess(reqs[0], kMappedA));
  t.Barrier();
  EXPECT_EQ(t.bind->PublicAddr(), kMappedA) << "STUN replaces the relay's view";

  relay.SendTo(t.addr, Ack(kMappedB));
  t.Barrier();
  EXPECT_EQ(t.bind->PublicAddr(), kMappedA);
  EXPECT_TRUE(t.bind->RelayConnected());

  // Behind a NAT that maps each server to another port the endpoint follows every answer.
  for (int i = 0; i < 10; ++i) t.Step(3s);
  reqs = Requests(server);
  ASSERT_EQ(reqs.size(), 1u) << "the 30 s STUN round";
  server.SendTo(t.addr, EncodeBindingSuccess(reqs[0], kMappedB));
  t.Barrier();
  EXPECT_EQ(t.bind->PublicAddr(), kMappedB);
  EXPECT_EQ(t.logs->Count("magic: public endpoint " + kMappedB.String()), 1u);
}

TEST(STUNRoundTest, ExtraRoundsOnlyWhileNoPublicEndpointIsKnown) {
  UdpPeer server;
  TestBind t(WithSTUN(server));
  ASSERT_EQ(Requests(server).size(), 1u);
  std::vector<int> with_requests;
  for (int tick = 1; tick <= 12; ++tick) {
    t.Step(3s);
    if (!Requests(server).empty()) with_requests.push_back(tick * 3);
  }
  EXPECT_EQ(with_requests, (std::vector<int>{12, 24, 30, 36}));

  t.Step(3s);  // t = 39 s
  auto reqs = Requests(server);
  ASSERT_TRUE(reqs.empty());
  t.Step(3s);  // t = 42 s: no extra round (tick 14)
  t.Step(3s);  // t = 45 s
  t.Step(3s);  // t = 48 s: tick 16, an extra round
  reqs = Requests(server);
  ASSERT_EQ(reqs.size(), 1u);
  server.SendTo(t.addr, EncodeBindingSuccess(reqs[0], kMappedA));
  t.Barrier();
  ASSERT_TRUE(t.bind->PublicAddr());
  with_requests.clear();
  for (int s = 51; s <= 90; s += 3) {
    t.Step(3s);
    if (!Requests(server).empty()) with_requests.push_back(s);
  }
  EXPECT_EQ(with_requests, (std::vector<int>{60, 90})) << "the 30 s period alone";
}

TEST(STUNRoundTest, NoServersNoRounds) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  Config cfg;
  cfg.stun_servers = std::vector<std::string>{};
  cfg.resolve = [calls](const base::Context&, std::string_view) -> base::Result<AddrPort> {
    ++*calls;
    return Loopback(1);
  };
  TestBind t(cfg);
  for (int i = 0; i < 12; ++i) t.Step(3s);
  EXPECT_EQ(*calls, 0);
  EXPECT_FALSE(t.bind->PublicAddr());
}

TEST(STUNRoundTest, UnresolvableServersAreSkippedAndRetried) {
  UdpPeer server;
  auto calls = std::make_shared<std::atomic<int>>(0);
  Config cfg;
  cfg.stun_servers = std::vector<std::string>{"nowhere.invalid:3478", "stun.test:3478"};
  const AddrPort good = server.Addr();
  cfg.resolve = [calls, good](const base::Context&, std::string_view name) -> base::Result<AddrPort> {
    ++*calls;
    if (name == "stun.test:3478") return good;
    return base::Fail(base::Error("no such host"));
  };
  TestBind t(cfg);
  EXPECT_EQ(*calls, 2);
  EXPECT_EQ(Requests(server).size(), 1u) << "the server that resolved is asked";
  for (int i = 0; i < 10; ++i) t.Step(3s);  // the 30 s round and extra rounds
  EXPECT_EQ(*calls, 2) << "names are resolved again only after 10 minutes";
}

TEST(STUNRoundTest, SlowResolverNeverHoldsUpTheTransport) {
  UdpPeer a;
  std::promise<void> release;
  auto gate = release.get_future().share();
  auto entered = std::make_shared<std::promise<void>>();
  Config cfg;
  cfg.stun_servers = std::vector<std::string>{"slow.test:3478"};
  cfg.resolve = [gate, entered](const base::Context&, std::string_view) -> base::Result<AddrPort> {
    entered->set_value();
    gate.wait();
    return base::Fail(base::Error("timed out"));
  };
  cfg.clock = std::make_shared<base::FakeClock>();
  cfg.include_loopback = true;
  auto bind = Bind::New(cfg);
  bind->SetPeerCandidates(2, std::vector{a.Addr()});
  auto opened = bind->Open(0);
  ASSERT_TRUE(opened);
  Receiver rx(bind, opened->receivers.at(0));
  LetGo let_go{release};  // before the receiver closes the transport, which waits for the round
  entered->get_future().wait();

  // While the name is being resolved, everything else of the transport answers.
  auto work = std::async(std::launch::async, [&] {
    bind->SetPeerCandidates(3, std::vector{a.Addr()});
    const Bytes p = WG(1);
    const std::span<const uint8_t> packets[] = {p};
    auto ep = bind->ParseEndpoint("node:2");
    (void)bind->Send(packets, *ep);
    a.SendTo(Loopback(opened->port), WG(2));
    auto got = rx.Next();
    return got && bind->PeerPath(2).starts_with("direct") && !bind->Endpoints().empty();
  });
  ASSERT_EQ(work.wait_for(5s), std::future_status::ready) << "the transport waited for the resolver";
  EXPECT_TRUE(work.get());
}

// A name that did not resolve is not asked for again in every round: while the system's
// resolver hangs, each lookup would hold the round up until it gives up.
TEST(STUNRoundTest, FailedNamesRestBeforeTheyAreAskedAgain) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  Config cfg;
  cfg.stun_servers = std::vector<std::string>{"a.invalid:3478", "b.invalid:3478"};
  cfg.resolve = [calls](const base::Context&, std::string_view) -> base::Result<AddrPort> {
    ++*calls;
    return base::Fail(base::Error("lookup timed out"));
  };
  TestBind t(cfg);
  EXPECT_EQ(*calls, 2);
  for (int i = 0; i < 40; ++i) t.Step(3s);  // two minutes of 30 s rounds and extra rounds
  EXPECT_EQ(*calls, 2) << "a failed name is asked again only after a rest";
  for (int i = 0; i < 70; ++i) t.Step(3s);
  EXPECT_EQ(*calls, 4) << "after five minutes each name is asked once more";
  EXPECT_FALSE(t.bind->PublicAddr());
}

// Close ends a lookup under way and returns once the round has ended: the task reads the
// clock and calls the settings' resolver, which belong to the caller and may go as soon as
// Close returns. A resolver that never answers holds up neither Close nor the next Open.
TEST(STUNRoundTest, CloseEndsARoundUnderWay) {
  auto entered = std::make_shared<std::atomic<int>>(0);
  auto left = std::make_shared<std::atomic<int>>(0);
  Config cfg;
  cfg.stun_servers = std::vector<std::string>{"slow.test:3478", "slower.test:3478"};
  cfg.resolve = [entered, left](const base::Context& ctx,
                                std::string_view) -> base::Result<AddrPort> {
    ++*entered;
    const bool ended = ctx.WaitFor(60s);  // a resolver that waits for a server that never answers
    ++*left;
    if (!ended) return base::Fail(base::Error("the lookup was not abandoned"));
    return base::Fail(*ctx.Err());
  };
  auto clock = std::make_shared<base::FakeClock>();
  cfg.clock = clock;
  auto bind = Bind::New(cfg);
  for (int flap = 1; flap <= 3; ++flap) {
    ASSERT_TRUE(bind->Open(0));
    for (int i = 0; i < 1000 && *entered < 2 * flap; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(*entered, 2 * flap) << "both names are looked up at once";
    auto closing = std::async(std::launch::async, [&] {
      (void)bind->Close();
      return left->load();
    });
    ASSERT_EQ(closing.wait_for(30s), std::future_status::ready) << "Close waited for the resolver";
    EXPECT_EQ(closing.get(), 2 * flap) << "Close returned while the round still ran";
  }
}

}  // namespace
}  // namespace tarn::magic
