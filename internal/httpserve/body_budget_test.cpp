// The body budget's shares: a credential or an address that holds its share takes no more of
// the vouched room, and its further bodies take the open room within their address's share,
// so that others are served; and the keys that addresses count under.
#include "internal/httpserve/body_budget.h"

#include <gtest/gtest.h>

#include <vector>

#include "internal/httpserve/address_key.h"

namespace tarn::httpserve {
namespace {

using Standing = BodyBudget::Grant::Standing;

// These limits leave an open room of 60, which two addresses fill at 30 each. A credential's share
// is smaller than an address's, so either limit can be reached without the other.
constexpr BodyBudgetLimits kLimits{
    .total = 100, .reserved = 40, .per_caller = 20, .per_address = 30};

struct Body {
  size_t bytes;
  std::string address;
  std::string caller;  // empty: nobody vouched for it
};

// Each case fills a fresh budget with the held bodies in order, then checks only the standing of
// the next one. Order matters: after {20, "a", "t"} the credential is full, so {30, "a", "t"}
// lands in the open room and fills the open share of "a" too.
TEST(BodyBudgetTest, EachCredentialAndAddressTakesOnlyItsShareOfTheVouchedRoom) {
  const struct {
    std::string label;
    std::vector<Body> held;
    Body next;
    Standing standing;
  } cases[] = {
      {"a vouched body within its shares", {{10, "a", "t"}}, {10, "a", "t"}, Standing::kVouched},
      {"past its credential's share", {{20, "a", "t"}}, {10, "a", "t"}, Standing::kOpen},
      {"another credential of a full one's address",
       {{20, "a", "t"}, {10, "a", "u"}},
       {10, "a", "v"},
       Standing::kOpen},
      {"another address, while one credential is past its share",
       {{20, "a", "t"}, {30, "a", "t"}},
       {20, "b", "u"},
       Standing::kVouched},
      {"past its share, and its address's open share full",
       {{20, "a", "t"}, {30, "a", "t"}},
       {10, "a", "t"},
       Standing::kRefused},
      {"an open body past its address's share", {{30, "a", ""}}, {1, "a", ""}, Standing::kRefused},
      {"an open body of another address", {{30, "a", ""}}, {30, "b", ""}, Standing::kOpen},
      {"an open body past the open room",
       {{30, "a", ""}, {30, "b", ""}},
       {1, "c", ""},
       Standing::kRefused},
      {"a vouched body in the reserved room",
       {{30, "a", ""}, {30, "b", ""}},
       {20, "c", "t"},
       Standing::kVouched},
      {"a body past the whole budget",
       {{30, "a", ""}, {30, "b", ""}, {20, "c", "t"}, {20, "d", "u"}},
       {1, "e", "v"},
       Standing::kRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    BodyBudget budget(kLimits);
    // Asserts only that there was room, not which room: some cases need a held body to fall
    // through to the open one.
    for (const Body& b : c.held) ASSERT_TRUE(budget.Take(b.bytes, b.address, b.caller).Granted());
    EXPECT_EQ(budget.Take(c.next.bytes, c.next.address, c.next.caller).standing, c.standing);
  }
}

// The same address and credential hold 20 vouched and 30 open bytes, so a return charged to the
// wrong table would show in the takes that follow.
TEST(BodyBudgetTest, RoomGivenBackCountsWhereItWasTaken) {
  BodyBudget budget(kLimits);
  const BodyBudget::Grant vouched = budget.Take(20, "a", "t");
  const BodyBudget::Grant open = budget.Take(30, "a", "t");
  ASSERT_TRUE(vouched.Vouched());
  ASSERT_EQ(open.standing, Standing::kOpen);
  budget.Give(vouched);
  // Fits only if the first Give cleared both the credential's 20 and the address's vouched 20.
  EXPECT_TRUE(budget.Take(20, "a", "t").Vouched());
  EXPECT_FALSE(budget.Take(1, "a", "").Granted());  // the open share is still held
  budget.Give(open);
  EXPECT_TRUE(budget.Take(30, "a", "").Granted());
  // 20 vouched bytes taken again and 30 open ones; the refused take of 1 added nothing.
  EXPECT_EQ(budget.Held(), 50u);
}

TEST(AddressKeyTest, IPv6CountsByItsSlash64) {
  const struct {
    std::string ip;
    std::string key;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"not an address", "not an address"},
  };
  for (const auto& c : cases) EXPECT_EQ(AddressKey(c.ip), c.key) << c.ip;
}

}  // namespace
}  // namespace tarn::httpserve
