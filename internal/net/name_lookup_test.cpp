/*
 * Drives NameLookups with resolvers under the test's control, then the system's resolver with
 * inputs that need no outside host. A resolver held at a gate makes slow lookups repeatable:
 * callers give up by limit or cancellation, the tests count resolver calls and lookups under way,
 * and opening the gate lets the abandoned lookups end. Short limits are used where a time-out is
 * wanted and very long ones where something else must end the call.
 */
#include "internal/net/name_lookup.h"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace tarn::net {
namespace {

using namespace std::chrono_literals;

// A resolver that holds every query until the test lets it go, as one waiting for a DNS
// server that never answers; it counts its calls. Let go at the end of every test.
struct HangingResolver {
  std::shared_ptr<std::promise<void>> release = std::make_shared<std::promise<void>>();
  std::shared_future<void> gate = release->get_future().share();
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

  // Without this, a test that ends early would leave its lookup threads blocked at the gate.
  ~HangingResolver() { LetGo(); }

  void LetGo() {
    try {
      // A promise takes a value once; a second call, such as the destructor's after an explicit
      // LetGo, throws and is ignored.
      release->set_value();
    } catch (const std::future_error&) {  // let go already
    }
  }

  ResolverFn Fn() {
    // The gate and the counter are captured by value, since a lookup thread may still use them
    // after the HangingResolver is gone.
    return [gate = gate, calls = calls](const LookupQuery&) -> LookupResult {
      ++*calls;
      gate.wait();
      return std::vector<AddrPort>{AddrPort(Addr::V4({192, 0, 2, 7}), 3478)};
    };
  }
};

// Polls for about ten seconds (1000 times 10 ms), for state that changes on another thread; a
// condition that holds early returns at once.
bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

const LookupQuery kStun{.host = "stun.test", .service = "3478", .family = Family::kIPv4};

TEST(NameLookups, AnswersAndFailuresComeThrough) {
  NameLookups lookups([](const LookupQuery& q) -> LookupResult {
    if (q.host == "gone.test") return base::Fail(base::Error("lookup gone.test: no such host"));
    return std::vector<AddrPort>{AddrPort(Addr::V4({192, 0, 2, 1}), 53)};
  });
  auto ok = lookups.LookUp(base::Context::Background(), kStun);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*ok, std::vector<AddrPort>{AddrPort(Addr::V4({192, 0, 2, 1}), 53)});
  auto bad = lookups.LookUp(base::Context::Background(), {.host = "gone.test"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "lookup gone.test: no such host");
  EXPECT_TRUE(Eventually([&] { return lookups.UnderWay() == 0; }));
}

// The caller stops waiting at its limit or when its context ends, however long the resolver
// takes; the lookup it leaves goes on, and the next caller of the same name joins it.
TEST(NameLookups, AHangingResolverCostsTheCallerOnlyItsLimit) {
  HangingResolver hang;
  NameLookups lookups(hang.Fn());

  // Starts the lookup that the rest of this test joins: it stays under way after the 50 ms are
  // over.
  auto timed_out = lookups.LookUp(base::Context::Background(), kStun, 50ms);
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(base::Is(timed_out.error(), ErrLookupTimedOut)) << timed_out.error().Text();

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The one-hour limit leaves cancellation as the only way this call can end in time, because the
  // gate is still closed.
  auto waiting = std::async(std::launch::async,
                            [&, ctx = ctx] { return lookups.LookUp(ctx, kStun, 1h); });
  ASSERT_TRUE(Eventually([&] { return *hang.calls >= 1; }));
  cancel();
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready) << "the cancelled caller still waits";
  auto cancelled = waiting.get();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(base::Is(cancelled.error(), base::ErrCanceled)) << cancelled.error().Text();

  EXPECT_EQ(*hang.calls, 1) << "callers of a name under way join its lookup";
  EXPECT_EQ(lookups.UnderWay(), 1u);
  hang.LetGo();
  EXPECT_TRUE(Eventually([&] { return lookups.UnderWay() == 0; }));
  // A remembered answer is returned before any waiting, so even a limit of zero succeeds. It is
  // surely there by now: the answer is stored under the same lock that takes the name out of the
  // count.
  EXPECT_TRUE(lookups.LookUp(base::Context::Background(), kStun, 0s))
      << "the answer of the abandoned lookup is remembered";
  // Still one call, so the answer came from memory and not from a second lookup.
  EXPECT_EQ(*hang.calls, 1);
}

TEST(NameLookups, AbandonedLookupsAreBounded) {
  HangingResolver hang;
  NameLookups lookups(hang.Fn(), /*max_under_way=*/2);
  // Two different names fill both slots; the same name twice would share one.
  for (const char* name : {"a.test", "b.test"}) {
    EXPECT_FALSE(lookups.LookUp(base::Context::Background(), {.host = name}, 10ms));
  }
  // Refusal must come at once: were the third name queued instead, this call would hang for its
  // hour.
  auto busy = lookups.LookUp(base::Context::Background(), {.host = "c.test"}, 1h);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(base::Is(busy.error(), ErrLookupsBusy)) << busy.error().Text();
  EXPECT_EQ(*hang.calls, 2);
  hang.LetGo();
  EXPECT_TRUE(Eventually([&] { return lookups.UnderWay() == 0; }));
  // The finished lookups have freed their slots and the gate is open, so the name refused before
  // now gets its answer.
  EXPECT_TRUE(lookups.LookUp(base::Context::Background(), {.host = "c.test"}, 30s));
}

TEST(NameLookups, SystemResolverReadsLiteralsAndHosts) {
  auto v4 = LookUp(base::Context::Background(), {.host = "192.0.2.5", .service = "41"});
  ASSERT_TRUE(v4) << v4.error().Text();
  EXPECT_EQ(v4->front(), AddrPort(Addr::V4({192, 0, 2, 5}), 41));
  // The resolver function strips the brackets, which getaddrinfo would not accept as part of an
  // address.
  auto v6 = LookUp(base::Context::Background(), {.host = "[::1]", .service = "7"});
  ASSERT_TRUE(v6) << v6.error().Text();
  EXPECT_EQ(v6->front().Port(), 7);
  auto local = LookUp(base::Context::Background(),
                      {.host = "localhost", .service = "9", .family = Family::kIPv4});
  ASSERT_TRUE(local) << local.error().Text();
  // localhost may also resolve to ::1; asking for IPv4 only makes the first address predictable.
  EXPECT_EQ(local->front(), AddrPort(Addr::V4({127, 0, 0, 1}), 9));
}

}  // namespace
}  // namespace tarn::net
