/*
 * Checks the choice among login sessions with made-up lists, and the lookup through the settings
 * with a registry in a temporary folder. The first test needs nothing from the machine, while the
 * second runs only where systemd's folder is absent. Its steps build on each other: each write
 * adds one value to the same store, and the lookup after it must show that value.
 */
#include "internal/platform/display_session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/temp_dir_test.h"

namespace tarn::platform {
namespace {

LoginSession Console(std::string id, std::string klass, std::string user = "") {
  return {.id = id, .user = user, .seat = "seat0", .display = ":0", .state = "active",
          .klass = klass, .active = true};
}
// Differs from Console in that it names no seat and leaves `active` at its default, which is what
// the choice has to tell the two apart by.
LoginSession Remote(std::string id, std::string user, std::string display = ":10") {
  return {.id = id, .user = user, .display = display, .state = "active", .klass = "user"};
}

TEST(PickLoginSession, PrefersTheConsoleUserThenAnotherUserThenTheSignInScreen) {
  // Each of these two lacks one thing that a choosable console session has: the first has no
  // display, the second is not active. Both belong to class "user", so the class alone must not
  // get them chosen.
  LoginSession text_console = Console("t", "user", "ann");
  text_console.display.clear();
  LoginSession background = Console("b", "user", "bob");
  background.active = false;
  background.state = "online";
  struct Case {
    const char* name;
    std::vector<LoginSession> sessions;
    std::optional<std::string> want;
  } cases[] = {
      {"sign-in screen only", {Console("g", "greeter")}, "g"},
      {"remote user while the console shows the sign-in screen",
       {Console("g", "greeter"), Remote("r", "ann")}, "r"},
      {"users at the console and remotely", {Remote("r", "ann"), Console("c", "user", "bob")},
       "c"},
      {"first of several remote users", {Remote("r1", "ann"), Remote("r2", "bob")}, "r1"},
      {"a session in the background is not on the screen", {background}, std::nullopt},
      {"a session without a display does not count", {text_console, Console("g", "greeter")},
       "g"},
      {"nobody", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto pick = PickLoginSession(c.sessions);
    std::optional<std::string> got;
    // The pick is an index into the list; comparing ids keeps the expected values independent of
    // the order in a case.
    if (pick) got = c.sessions[*pick].id;
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(ActiveDisplaySession, WithoutASessionManagerTheSettingsNameTheDisplay) {
  struct stat st{};
  // With systemd running, the lookup would ask for the machine's real sessions first and the
  // result would depend on who is signed in.
  if (stat("/run/systemd/system", &st) == 0) GTEST_SKIP() << "a session manager runs here";
  const base::TempDir dir("tarn-session");
  Registry r(dir / "registry.json");
  auto none = ActiveDisplaySession(r);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "this PC has no screen session right now");

  ASSERT_TRUE(r.WriteString(kTarnKey, kDisplayValue, ":7"));
  EXPECT_EQ(ActiveDisplaySession(r).value(), (DisplaySession{.display = ":7"}));
  ASSERT_TRUE(r.WriteString(kTarnKey, kXAuthorityValue, "/run/x7.auth"));
  const DisplaySession s = ActiveDisplaySession(r).value();
  EXPECT_EQ(s.xauthority, "/run/x7.auth");
  EXPECT_EQ(DisplayEnvironment(s),
            (std::vector<std::pair<std::string, std::string>>{{"DISPLAY", ":7"},
                                                               {"XAUTHORITY", "/run/x7.auth"}}));
  ASSERT_TRUE(r.WriteString(kTarnKey, kUserValue, "ann"));
  EXPECT_EQ(ActiveDisplaySession(r).value().user, "ann");
}

}  // namespace
}  // namespace tarn::platform
