/*
 * Checks the text of the generated systemd unit without calling systemctl or writing to the unit
 * folder, since ServiceUnitText only builds a string. The helpers supply settings that differ in
 * their arguments alone and cut the command line out of the result for comparison.
 */
#include <gtest/gtest.h>

#include "internal/platform/service_control.h"

namespace tarn::platform {
namespace {

using namespace std::chrono_literals;

ServiceSettings Settings(std::vector<std::string> arguments) {
  return {.name = "NexlorTarn",
          .display_name = "NEXLOR Tarn",
          .description = "NEXLOR Tarn \u2014 private network service",
          .arguments = std::move(arguments),
          .restart_delay = 5s};
}

// The leading newline ties the match to the start of a line; it and "ExecStart=" are the 11
// characters skipped. A unit without the line gives an empty string, which matches no expected
// command.
std::string ExecStart(const std::string& unit) {
  const size_t at = unit.find("\nExecStart=");
  if (at == std::string::npos) return "";
  const size_t from = at + 11;
  return unit.substr(from, unit.find('\n', from) - from);
}

TEST(ServiceUnit, RegistersTheCommandRestartAndStartAtBoot) {
  auto unit = ServiceUnitText(Settings({"daemon", "--state-dir", "/var/lib/nexlor-tarn"}),
                              "/usr/bin/tarnex");
  ASSERT_TRUE(unit) << unit.error().Text();
  EXPECT_EQ(ExecStart(*unit), R"("/usr/bin/tarnex" "daemon" "--state-dir" "/var/lib/nexlor-tarn")");
  // The newlines around each entry make it match whole lines; the 5 s delay must appear as 5000
  // ms.
  for (const char* line : {"\nDescription=NEXLOR Tarn \u2014 private network service\n",
                           "\nType=notify\n", "\nRestart=on-failure\n", "\nRestartSec=5000ms\n",
                           "\n[Install]\nWantedBy=multi-user.target\n"}) {
    EXPECT_NE(unit->find(line), std::string::npos) << line << " in\n" << *unit;
  }
}

// A state folder from the command line reaches the program as one word, never as more words,
// a variable or a specifier of the manager.
TEST(ServiceUnit, EachWordReachesTheProgramAsTyped) {
  struct Case {
    std::string word, written;
  };
  // In the second case an unescaped quote would end the word and turn --verbose into an argument
  // of its own. The last has bytes above 0x7f, which must not be mistaken for control characters.
  const std::vector<Case> cases = {
      {"/srv/my tarn", R"("/srv/my tarn")"},
      {R"(/srv/a" "--verbose)", R"("/srv/a\" \"--verbose")"},
      {"/srv/%h", R"("/srv/%%h")"},
      {"/srv/$HOME", R"("/srv/$$HOME")"},
      {"/srv/${X}", R"("/srv/$${X}")"},
      {R"(C:\tarn)", R"("C:\\tarn")"},
      {"/srv/\u00e9t\u00e9", "\"/srv/\u00e9t\u00e9\""},
  };
  for (const Case& c : cases) {
    auto unit = ServiceUnitText(Settings({"daemon", "--state-dir", c.word}), "/usr/bin/tarnex");
    ASSERT_TRUE(unit) << c.word;
    EXPECT_EQ(ExecStart(*unit), R"("/usr/bin/tarnex" "daemon" "--state-dir" )" + c.written);
  }
  // A line break would start a new directive in the unit; the tab (0x09) is refused by the same
  // below-0x20 rule.
  for (const char* bad : {"/srv/a\nExecStartPre=/bin/sh", "/srv/\r", "/srv/\t"}) {
    EXPECT_FALSE(ServiceUnitText(Settings({"daemon", "--state-dir", bad}), "/usr/bin/tarnex"))
        << bad;
  }
}

}  // namespace
}  // namespace tarn::platform
