// The pace of a transfer: some bytes within the grace, then the rate on average.
#include "internal/httpserve/paced_context.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarn::httpserve {
namespace {

using namespace std::chrono_literals;

constexpr Pace kPace{.grace = 10s, .bytes_per_second = 1000};

TEST(PacedContextTest, ATransferEndsOnceItFallsBehindItsPace) {
  const struct {
    std::string label;
    std::vector<size_t> each_second;  // the bytes that move in each second, in turn
    bool ends;                        // by the end of those seconds
    base::Duration wall{};            // the wall clock set on (or back) at the start
  } cases[] = {
      {"nothing within the grace", std::vector<size_t>(10, 0), true},
      {"nothing yet, within the grace", std::vector<size_t>(9, 0), false},
      {"the rate from the start", std::vector<size_t>(60, 1000), false},
      {"a trickle, past the grace and what it brought", std::vector<size_t>(11, 1), true},
      {"a stall after a fast start, until what came is used up",
       [] {
         std::vector<size_t> s{20'000};
         s.resize(30, 0);  // 10 s of grace and 20 s for 20,000 bytes
         return s;
       }(),
       true},
      {"a stall after a fast start, while what came lasts",
       [] {
         std::vector<size_t> s{20'000};
         s.resize(29, 0);
         return s;
       }(),
       false},
      {"the rate from the start, the wall clock set an hour on", std::vector<size_t>(30, 1000),
       false, std::chrono::hours(1)},
      {"nothing within the grace, the wall clock set an hour back", std::vector<size_t>(10, 0),
       true, -std::chrono::hours(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    base::FakeClock clock;
    PacedContext paced(base::Context::Background(), kPace, clock);
    clock.SetWall(c.wall);
    for (const size_t bytes : c.each_second) {
      paced.Moved(bytes);
      clock.Advance(1s);
    }
    EXPECT_EQ(paced.Context().Done(), c.ends);
  }
}

// A clock whose time of day can be set back, as the system's can, while its monotonic reading
// goes on.
class SettableClock : public base::FakeClock {
 public:
  base::Time Now() override { return FakeClock::Now() - set_back; }
  base::Duration set_back{};
};

TEST(PacedContextTest, ASystemTimeSetBackGivesTheTransferNoMoreTime) {
  SettableClock clock;
  PacedContext paced(base::Context::Background(), kPace, clock);
  clock.Advance(5s);
  clock.set_back = 1h;
  clock.Advance(5s);
  EXPECT_TRUE(paced.Context().Done()) << "nothing within the grace";
}

TEST(PacedContextTest, ItEndsWithItsParentAndWhenItGoes) {
  base::FakeClock clock;
  auto [parent, end_parent] = base::WithCancel(base::Context::Background());
  base::Context outlived = base::Context::Background();
  {
    PacedContext paced(parent, kPace, clock);
    outlived = paced.Context();
    EXPECT_FALSE(outlived.Done());
  }
  EXPECT_TRUE(outlived.Done());
  PacedContext paced(parent, kPace, clock);
  end_parent();
  EXPECT_TRUE(paced.Context().Done());
}

}  // namespace
}  // namespace tarn::httpserve
