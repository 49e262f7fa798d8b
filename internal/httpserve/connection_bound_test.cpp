// The connection bound: who takes whose place when a server or one address is full.
#include "internal/httpserve/connection_bound.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarn::httpserve {
namespace {

struct FakeConnection : ConnectionBound::Member {
  void Evict() override { evicted = true; }
  bool evicted = false;
};

struct Open {
  std::string address;
  bool idle;
};

TEST(ConnectionBoundTest, ANewConnectionTakesTheLongestIdlePlaceInItsWay) {
  const struct {
    std::string label;
    ConnectionLimits limits;
    std::vector<Open> open;
    std::string newcomer;
    bool admitted;
    int evicted;  // index into open, or -1
  } cases[] = {
      {"room left", {.max_connections = 3}, {{"a", false}, {"b", false}}, "c", true, -1},
      {"full, the longest idle goes",
       {.max_connections = 3},
       {{"a", false}, {"b", true}, {"c", true}},
       "d",
       true,
       1},
      {"full and all busy", {.max_connections = 2}, {{"a", false}, {"b", false}}, "c", false, -1},
      {"its address full: its own idle one goes, not another's idle one",
       {.max_connections = 10, .max_per_address = 2},
       {{"b", true}, {"a", true}, {"a", false}},
       "a",
       true,
       1},
      {"its address full and busy, though the server has room",
       {.max_connections = 10, .max_per_address = 2},
       {{"b", true}, {"a", false}, {"a", false}},
       "a",
       false,
       -1},
      {"another address full does not stop it",
       {.max_connections = 10, .max_per_address = 2},
       {{"a", false}, {"a", false}},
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
      ASSERT_TRUE(bound.Admit(*open.back(), o.address));
      if (o.idle) bound.MarkIdle(open.back());
    }
    FakeConnection newcomer;
    EXPECT_EQ(bound.Admit(newcomer, c.newcomer), c.admitted);
    for (size_t i = 0; i < open.size(); ++i) {
      EXPECT_EQ(open[i]->evicted, static_cast<int>(i) == c.evicted) << "connection " << i;
    }
    EXPECT_EQ(bound.Open(), open.size() + (c.admitted ? 1 : 0));
    bound.Leave(newcomer);
    for (auto& o : open) bound.Leave(*o);
    EXPECT_EQ(bound.Open(), 0u);
  }
}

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
  ended.reset();
  FakeConnection first, second;
  EXPECT_TRUE(bound.Admit(first, "b"));  // the ended one's place is free
  EXPECT_FALSE(bound.Admit(second, "b"));
  EXPECT_FALSE(busy->evicted);
  bound.Leave(first);
  bound.Leave(*busy);
}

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
  EXPECT_TRUE(bound.MarkBusy(newcomer));
  bound.Leave(*idle);
  bound.Leave(newcomer);
}

}  // namespace
}  // namespace tarn::httpserve
