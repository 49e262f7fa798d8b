/*
 * Checks which text an update record gets when several of its fields are set, and that unusable
 * words end in the usage error. The cases start from one base record and change only what they
 * name, so a failure points at the field that decided the line.
 */
#include "cmd/tarnex/update_command.h"

#include <gtest/gtest.h>

namespace tarn::cli {
namespace {

using namespace std::chrono_literals;

TEST(UpdateLines, TheFirstThatApplies) {
  // Taken once and used both for checked_at and for the printing, so the age is exact: 3725.4 s is
  // cut to 1h2m5s, however long the test runs.
  const base::Time now = std::chrono::system_clock::now();
  struct Case {
    const char* name;
    client::UpdateStatus view;
    std::string lines;
  };
  const client::UpdateStatus base{.current = "1.2.0", .latest = "1.3.0"};
  auto with = [&](auto change) {
    client::UpdateStatus v = base;
    change(v);
    return v;
  };
  // The first case sets all three flags and expects only the installing line, which pins the order
  // of the tests in UpdateLines.
  const Case cases[] = {
      {"installing", with([](auto& v) { v.installing = v.downloading = v.available = true; }),
       "installing 1.3.0; the service restarts in a moment\n"},
      {"downloading with a note", with([](auto& v) {
         v.downloading = v.available = true;
         // One byte short of 1 MB, so it prints as 1024.0 KB; 52 << 20 bytes are exactly 52.0 MB.
         v.downloaded = 1048575;
         v.size = 52 << 20;
         v.note = "The download stopped (the server answered 500). Trying again, 2 of 6.";
       }),
       "downloading 1.3.0: 1024.0 KB of 52.0 MB\n"
       "The download stopped (the server answered 500). Trying again, 2 of 6.\n"},
      {"downloading little",
       with([](auto& v) { v.downloading = true, v.downloaded = 512, v.size = 1023; }),
       "downloading 1.3.0: 512 B of 1023 B\n"},
      {"available after a failed try",
       with([](auto& v) { v.available = true, v.error = "the update service answered 503"; }),
       "version 1.3.0 is available (this is 1.2.0); run: tarnex update install\n"
       "last try: the update service answered 503\n"},
      {"check failed", with([](auto& v) { v.error = "the update service answered 503"; }),
       "version 1.2.0; last check failed: the update service answered 503\n"},
      {"newest", with([&](auto& v) { v.checked_at = now - 3725s - 400ms; }),
       "version 1.2.0 is the newest (checked 1h2m5s ago)\n"},
      {"never checked", base, "version 1.2.0; not checked yet\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(UpdateLines(c.view, now), c.lines) << c.name;
}

TEST(UpdateCommand, OtherWordsGetTheUsage) {
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"auto"}, {"auto", "maybe"}, {"upgrade"}}) {
    auto r = UpdateCommand(words);
    // Stops here on an unexpected success, since the next line reads an error that would not
    // exist.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "usage: tarnex update [check | install | auto on|off]");
  }
}

}  // namespace
}  // namespace tarn::cli
