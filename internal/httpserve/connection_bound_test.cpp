// The connection bound: who takes whose place when a server or one address is full.
#include "internal/httpserve/connection_bound.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarn::httpserve {
namespace {

// Only records the call. Evict does not lead to Leave here, so an evicted connection stays counted
// until the test takes it out.
struct FakeConnection : ConnectionBound::Member {
  void Evict() override { evicted = true; }
  bool evicted = false;
};

enum class State { kBusy, kIdle, kReading };

struct Open {
  std::string address;
  State state;
};

// Fills a bound with the connections in `open`, sends one newcomer and checks who lost its place.
// In the second case b and c are both idle at a limit of 3, and b was marked first, so d's arrival
// evicts index 1.
TEST(ConnectionBoundTest, ANewConnectionTakesTheLongestIdlePlaceInItsWay) {
  const struct {
    std::string label;
    ConnectionLimits limits;
    std::vector<Open> open;
    std::string newcomer;
    bool admitted;
    int evicted;  // index into open, or -1
  } cases[] = {
      {"room left", {.max_connections = 3}, {{"a", State::kBusy}, {"b", State::kBusy}}, "c", true, -1},
      {"full, the longest idle goes",
       {.max_connections = 3},
       {{"a", State::kBusy}, {"b", State::kIdle}, {"c", State::kIdle}},
       "d",
       true,
       1},
      {"full and all busy",
       {.max_connections = 2},
       {{"a", State::kBusy}, {"b", State::kBusy}},
       "c",
       false,
       -1},
      {"full, an idle one goes before one still reading its request",
       {.max_connections = 3},
       {{"a", State::kReading}, {"b", State::kBusy}, {"c", State::kIdle}},
       "d",
       true,
       2},
      {"full with none idle, the longest reading goes",
       {.max_connections = 3},
       {{"a", State::kBusy}, {"b", State::kReading}, {"c", State::kReading}},
       "d",
       true,
       1},
      {"its address full: its own idle one goes, not another's idle one",
       {.max_connections = 10, .max_per_address = 2},
       {{"b", State::kIdle}, {"a", State::kIdle}, {"a", State::kBusy}},
       "a",
       true,
       1},
      {"its address full and busy, though the server has room",
       {.max_connections = 10, .max_per_address = 2},
       {{"b", State::kIdle}, {"a", State::kBusy}, {"a", State::kBusy}},
       "a",
       false,
       -1},
      {"its address full: its own reading one goes, not another's idle one",
       {.max_connections = 10, .max_per_address = 2},
       {{"b", State::kIdle}, {"a", State::kBusy}, {"a", State::kReading}},
       "a",
       true,
       2},
      {"another address full does not stop it",
       {.max_connections = 10, .max_per_address = 2},
       {{"a", State::kBusy}, {"a", State::kBusy}},
       "b",
       true,
       -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ConnectionBound bound(c.limits);
    std::vector<std::shared_ptr<FakeConnection>> open;
    for (const Open& o : c.open) {
      open.push_back(std::make_shared<FakeConnection>());
      // The setup has to fit within the limits, or a connection could be evicted before the
      // newcomer comes.
      ASSERT_TRUE(bound.Admit(*open.back(), o.address));
      // Marking follows the order of `open`, so within a list an earlier entry has waited longer.
      // A busy one is never marked and sits on no list.
      if (o.state == State::kIdle) bound.MarkIdle(open.back());
      if (o.state == State::kReading) bound.MarkReading(open.back());
    }
    // Can live on the stack: Admit takes a plain reference, and only the marks that put a member
    // on a list need a shared_ptr.
    FakeConnection newcomer;
    EXPECT_EQ(bound.Admit(newcomer, c.newcomer), c.admitted);
    for (size_t i = 0; i < open.size(); ++i) {
      // With -1 no index matches, so none may have been evicted.
      EXPECT_EQ(open[i]->evicted, static_cast<int>(i) == c.evicted) << "connection " << i;
    }
    // Eviction alone counts nobody out: three open and one admitted make 4, even at a limit of 3.
    EXPECT_EQ(bound.Open(), open.size() + (c.admitted ? 1 : 0));
    // Does nothing when the newcomer was refused, as it was never counted.
    bound.Leave(newcomer);
    for (auto& o : open) bound.Leave(*o);
    EXPECT_EQ(bound.Open(), 0u);
  }
}

// The share comes with each call, not from the limits. No connection is ever marked as waiting, so
// none can be evicted and a full share means refusal.
TEST(ConnectionBoundTest, EachCallerCountsInAShareOfItsOwnSize) {
  ConnectionBound bound({.max_connections = 10});
  std::vector<std::shared_ptr<FakeConnection>> open;
  auto admit = [&](const std::string& who, size_t share) {
    // Kept even when refused; Leave passes over such a member at the end.
    open.push_back(std::make_shared<FakeConnection>());
    return bound.Admit(*open.back(), who, share);
  };
  // The small share of everyone else fills up with busy connections...
  ASSERT_TRUE(admit("others", 2));
  ASSERT_TRUE(admit("others", 2));
  EXPECT_FALSE(admit("others", 2));
  // ...while an owner's own share still has room, and a share of 0 is bounded by the server.
  EXPECT_TRUE(admit("owner", 4));
  EXPECT_TRUE(admit("owner", 4));
  EXPECT_TRUE(admit("unbounded", 0));
  // Two of "others", two of "owner" and one "unbounded"; the refused third of "others" is not
  // counted.
  EXPECT_EQ(bound.Open(), 5u);
  for (auto& o : open) bound.Leave(*o);
  EXPECT_EQ(bound.Open(), 0u);
}

// A member on no waiting list cannot be taken, whether MarkBusy or Leave took it off.
TEST(ConnectionBoundTest, ABusyOrEndedConnectionIsNotEvicted) {
  ConnectionBound bound({.max_connections = 2});
  auto busy = std::make_shared<FakeConnection>();
  auto ended = std::make_shared<FakeConnection>();
  ASSERT_TRUE(bound.Admit(*busy, "a"));
  ASSERT_TRUE(bound.Admit(*ended, "a"));
  bound.MarkIdle(busy);
  bound.MarkBusy(*busy);  // its next request began
  bound.MarkIdle(ended);
  bound.Leave(*ended);
  // Leave has already removed its list entries, so nothing in the bound refers to it when its last
  // owner goes.
  ended.reset();
  FakeConnection first, second;
  EXPECT_TRUE(bound.Admit(first, "b"));  // the ended one's place is free
  // `busy` and `first` hold both places and neither waits, so there is nobody to take.
  EXPECT_FALSE(bound.Admit(second, "b"));
  EXPECT_FALSE(busy->evicted);
  bound.Leave(first);
  bound.Leave(*busy);
}

// Admit sets the mark under the lock but calls Evict after releasing it, so a request can begin in
// between. The answer of MarkBusy covers that gap.
TEST(ConnectionBoundTest, AConnectionTakenToMakeRoomIsToldSoWhenItsRequestBegins) {
  ConnectionBound bound({.max_connections = 1});
  auto idle = std::make_shared<FakeConnection>();
  ASSERT_TRUE(bound.Admit(*idle, "a"));
  bound.MarkIdle(idle);
  FakeConnection newcomer;
  ASSERT_TRUE(bound.Admit(newcomer, "b"));
  EXPECT_TRUE(idle->evicted);
  // Its next request came in before the eviction reached it: it ends all the same.
  EXPECT_FALSE(bound.MarkBusy(*idle));
  // The newcomer was on no list and was never taken, so it may serve its request.
  EXPECT_TRUE(bound.MarkBusy(newcomer));
  bound.Leave(*idle);
  bound.Leave(newcomer);
}

}  // namespace
}  // namespace tarn::httpserve
