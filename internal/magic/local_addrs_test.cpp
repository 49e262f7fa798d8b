/*
 * Checks the address filter against a table of literal addresses, then the interface listing
 * against the machine the test runs on.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/magic/core.h"

namespace tarn::magic {
namespace {

TEST(LocalAddrsTest, WhichAddressesAreOffered) {
  struct Case {
    const char* text;
    bool plain;
    bool with_loopback;
  };
  const Case cases[] = {
      {"198.18.0.5", true, true},
      {"10.1.2.3", true, true},
      {"192.168.1.1", true, true},
      {"172.16.0.1", true, true},
      {"fd00::1", true, true},
      {"2001:db8::5", true, true},
      {"0.0.0.0", false, false},
      {"::", false, false},
      {"169.254.3.4", false, false},
      {"fe80::1", false, false},
      {"224.0.0.1", false, false},
      {"ff02::1", false, false},
      {"100.64.0.1", false, false},
      {"100.127.255.254", false, false},
      {"100.128.0.1", true, true},
      {"127.0.0.1", false, true},
      {"::1", false, false},
      {"::ffff:100.64.0.9", false, false},
  };
  for (const Case& c : cases) {
    auto a = net::ParseAddr(c.text);
    ASSERT_TRUE(a) << c.text;
    EXPECT_EQ(UsableLocalAddr(*a, false), c.plain) << c.text;
    EXPECT_EQ(UsableLocalAddr(*a, true), c.with_loopback) << c.text << " with loopback";
  }
}

TEST(LocalAddrsTest, LoopbackOnlyWhenAsked) {
  const auto lo = Addr::V4({127, 0, 0, 1});
  auto with = LocalAddrs(true);
  auto without = LocalAddrs(false);
  EXPECT_NE(std::ranges::find(with, lo), with.end());
  EXPECT_EQ(std::ranges::find(without, lo), without.end());
  for (const Addr& a : with) EXPECT_TRUE(UsableLocalAddr(a, true)) << a.String();
}

}  // namespace
}  // namespace tarn::magic
