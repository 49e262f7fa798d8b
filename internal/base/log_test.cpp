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

TEST(Log, NoLogFunctionLogsNothing) {
  Logf(LogFn{}, "sync: {}", 1);  // must not crash
}

}  // namespace
}  // namespace tarn::base
