/*
 * Checks that the log helpers keep a message on one line, hand its level to the log function
 * through LineLevel(), and accept an empty LogFn.
 */
#include "internal/base/log.h"

#include <vector>

#include <gtest/gtest.h>

namespace tarn::base {
namespace {

TEST(Log, LinesCannotBeSplitByOutsideText) {
  std::vector<std::string> lines;
  LogFn log = [&](std::string_view l) { lines.emplace_back(l); };
  Logf(log, "sync: {}", "bad\nFAKE LINE\r");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "sync: bad\\nFAKE LINE\\r");
}

TEST(Log, EachLineCarriesItsLevelToTheLogFunction) {
  std::vector<std::pair<LogLevel, std::string>> lines;
  // The function logs through itself, but "nested" does not match the condition, so the recursion
  // stops one level down.
  LogFn log = [&](std::string_view l) {
    lines.emplace_back(LineLevel(), l);
    // A line logged while another is written has its own level; the outer one comes back.
    if (l == "backup: failed") Logf(log, "nested");
    lines.emplace_back(LineLevel(), "after");
  };
  LogErrorf(log, "backup: {}", "failed");
  LogWarningf(log, "sync: {}", "slow");
  Logf(log, "up");
  // The nested call finishes first, so its "after" at kInfo precedes the outer "after", which is
  // back at kError.
  EXPECT_EQ(lines, (std::vector<std::pair<LogLevel, std::string>>{
                       {LogLevel::kError, "backup: failed"},
                       {LogLevel::kInfo, "nested"},
                       {LogLevel::kInfo, "after"},
                       {LogLevel::kError, "after"},
                       {LogLevel::kWarning, "sync: slow"},
                       {LogLevel::kWarning, "after"},
                       {LogLevel::kInfo, "up"},
                       {LogLevel::kInfo, "after"}}));
  EXPECT_EQ(LineLevel(), LogLevel::kInfo);
}

// Calling an empty std::function throws, so the helpers test it first.
TEST(Log, NoLogFunctionLogsNothing) {
  Logf(LogFn{}, "sync: {}", 1);  // must not crash
}

}  // namespace
}  // namespace tarn::base
