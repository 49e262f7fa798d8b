/*
 * Runs NewerVersion over a table of version pairs that covers order, padding, suffixes, missing
 * parts and overflow.
 */
#include "internal/client/updates/version.h"

#include <gtest/gtest.h>

namespace tarn::client {
namespace {

TEST(UpdateVersion, Compares) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  };
  // "3-beta" is trimmed to 3, but "3-rc1" ends in a digit and reads as 0, which is why "1.2.1"
  // beats "1.2.3-rc1".
  const Case cases[] = {
      {"1.2.10", "1.2.9", true},     {"1.2.9", "1.2.10", false},
      {"v1.3", "1.2.23", true},      {"1.3", "1.3.0", false},
      {"1.3.0", "1.3", false},       {" 1.2.3 ", "1.2.3", false},
      {"1.2.4", " 1.2.3\n", true},   {"1.2.3-beta", "1.2.3", false},
      {"1.2.4-beta", "1.2.3", true}, {"1.2.3.4", "1.2.0", false},
      {"1.2.3-rc1", "1.2.0", false}, {"1.2.1", "1.2.3-rc1", true},
      {"2", "1.9.9", true},          {"", "0.0.1", false},
      {"1..3", "1.0.2", true},       {"99999999999999999999", "1", false},
  };
  for (const Case& c : cases) {
    // EXPECT_EQ lets the loop go on, so the streamed pair tells which row failed.
    EXPECT_EQ(NewerVersion(c.candidate, c.current), c.newer)
        << c.candidate << " against " << c.current;
  }
}

}  // namespace
}  // namespace tarn::client
