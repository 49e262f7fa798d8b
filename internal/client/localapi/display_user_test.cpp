#include "internal/client/localapi/display_user.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace tarn::client {
namespace {

using namespace std::chrono_literals;

// A session lookup that the test lets finish: it answers `user` once released.
class HeldLookup {
 public:
  std::optional<platform::AccountID> operator()() {
    ++calls;
    std::unique_lock lock(mu);
    released.wait(lock, [this] { return open; });
    return user;
  }
  void Release(platform::AccountID id) {
    {
      std::lock_guard lock(mu);
      user = id;
      open = true;
    }
    released.notify_all();
  }

  std::atomic<int> calls = 0;
  std::mutex mu;
  std::condition_variable released;
  bool open = false;
  platform::AccountID user = 0;
};

// The server's I/O thread never waits for a lookup that takes seconds (another account can
// make it ask every few seconds): it gets what is known, while a request's own task waits
// for the answer; one lookup serves every caller, and a fresh answer is asked again only
// after 2 s of the clock.
TEST(DisplayUser, OnlyTheCallersThatMayWaitWaitForALookup) {
  base::FakeClock clock;
  auto lookup = std::make_shared<HeldLookup>();
  auto display = DisplayUser::Make(clock, [lookup] { return (*lookup)(); });

  // Answered at once (nothing known yet) however long the lookup takes.
  EXPECT_EQ(display->Known(), std::nullopt);
  auto waiting = std::async(std::launch::async, [&] { return display->Fresh(); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout) << "Fresh did not wait";
  EXPECT_EQ(display->Known(), std::nullopt);
  lookup->Release(1000);
  EXPECT_EQ(waiting.get(), 1000u);
  EXPECT_EQ(lookup->calls.load(), 1) << "callers of one moment share one lookup";

  clock.Advance(1s);
  EXPECT_EQ(display->Known(), 1000u);
  EXPECT_EQ(display->Fresh(), 1000u);
  EXPECT_EQ(lookup->calls.load(), 1);
  clock.SetWall(1h);  // the answer's age does not follow the wall clock
  EXPECT_EQ(display->Fresh(), 1000u);
  EXPECT_EQ(lookup->calls.load(), 1);

  // Stale: the last answer still serves the I/O thread while the next lookup runs.
  clock.Advance(1s);
  EXPECT_EQ(display->Known(), 1000u);
  EXPECT_EQ(display->Fresh(), 1000u);  // the lookup is released already: it answers again
  EXPECT_EQ(lookup->calls.load(), 2);
}

// The wall clock set back (a time server's correction) does not keep the last answer fresh
// until it catches up: the answer's age runs on the monotonic clock, so the user who left the
// screen loses its rights 2 s after the lookup, as always.
TEST(DisplayUser, AClockSetBackChangesNoAnswersAge) {
  base::FakeClock clock;
  std::atomic<platform::AccountID> at_screen = 1000;
  std::atomic<int> calls = 0;
  auto display = DisplayUser::Make(clock, [&]() -> std::optional<platform::AccountID> {
    ++calls;
    return at_screen.load();
  });
  EXPECT_EQ(display->Fresh(), 1000u);

  at_screen = 1001;  // the session switched
  clock.SetWall(-std::chrono::hours(1));
  clock.Advance(std::chrono::seconds(2));
  EXPECT_EQ(display->Fresh(), 1001u) << "an answer 2 s old served after the clock was set back";
  EXPECT_EQ(calls.load(), 2);
}

// A lookup that began before the session switched and more than 2 s before a request does
// not name the request's caller: the request waits for one begun since.
TEST(DisplayUser, ALookupBegunTooLongAgoDoesNotServeARequest) {
  base::FakeClock clock;
  std::atomic<platform::AccountID> at_screen = 1000;
  std::atomic<int> calls = 0;
  std::mutex mu;
  std::condition_variable released;
  bool open = false;
  auto display = DisplayUser::Make(clock, [&]() -> std::optional<platform::AccountID> {
    const platform::AccountID seen = at_screen;  // read at once, answered late
    ++calls;
    std::unique_lock lock(mu);
    released.wait(lock, [&] { return open; });
    return seen;
  });
  EXPECT_EQ(display->Known(), std::nullopt);
  for (int i = 0; i < 10'000 && calls.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(calls.load(), 1) << "the lookup never began";

  clock.Advance(3s);
  at_screen = 1001;  // the session switched while the lookup was under way
  auto waiting = std::async(std::launch::async, [&] { return display->Fresh(); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout) << "Fresh did not wait";
  {
    std::lock_guard lock(mu);
    open = true;
  }
  released.notify_all();
  EXPECT_EQ(waiting.get(), 1001u);
  EXPECT_EQ(calls.load(), 2);
}

}  // namespace
}  // namespace tarn::client
