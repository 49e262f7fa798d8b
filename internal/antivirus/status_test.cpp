/*
 * Checks how product states are decoded and how a Status answers questions about itself. The
 * readings are built by hand, so no antivirus is asked. Products for the second test come from
 * ProductEnabled, which makes it depend on the decoding that the first test covers.
 */
#include "internal/antivirus/status.h"

#include <gtest/gtest.h>

namespace tarn::antivirus {
namespace {

using namespace std::chrono_literals;

TEST(Status, ProductStateBits) {
  struct Case {
    int64_t state;
    bool enabled;
    bool up_to_date;
  } cases[] = {
      {0x61100, true, true},
      {0x61110, true, false},
      {0x60100, false, true},   // bits 12 to 15 hold 0: disabled
      {0x62100, false, true},   // 2 is not "on" either
      {0x51000, true, true},
      {0x393000, false, true},  // a snoozed product
      {0x1000 | (int64_t{1} << 40), true, true},  // only the low 32 bits count
  };
  for (const auto& c : cases) {
    const Product p = ProductEnabled("X", c.state);
    // The state is printed in hex on failure, as each digit is one of the four-bit fields.
    EXPECT_EQ(p.Enabled, c.enabled) << std::hex << c.state;
    EXPECT_EQ(p.UpToDate, c.up_to_date) << std::hex << c.state;
  }
}

TEST(Status, DerivedAnswers) {
  const Product defender = ProductEnabled("Windows Defender", 0x61100);
  // 0x41000 holds 1 in bits 12 to 15 and is enabled; 0x40000 below holds 0 there and is not.
  const Product other = ProductEnabled("Shield AV", 0x41000);
  const Product other_off = ProductEnabled("Old AV", 0x40000);
  // Fields a case leaves out keep their defaults, so a missing Antivirus means off and a missing
  // Mode is empty, which is not passive.
  struct Case {
    std::string name;
    Status s;
    bool passive;
    std::string other;
    bool primary;
  } cases[] = {
      {"defender alone",
       {.Available = true, .Antivirus = true, .Mode = "Normal", .Others = {defender}},
       false, "", true},
      {"passive beside another",
       {.Available = true, .Mode = "Passive Mode", .Others = {defender, other}},
       true, "Shield AV", false},
      {"disabled other is no other",
       {.Available = true, .Antivirus = false, .Mode = "Normal", .Others = {other_off, defender}},
       false, "", true},
      {"Microsoft Defender name is Defender's",
       {.Available = true, .Antivirus = false,
        .Others = {ProductEnabled("MICROSOFT DEFENDER Antivirus", 0x61100), other}},
       false, "Shield AV", false},
      {"antivirus on beside another", {.Available = true, .Antivirus = true, .Others = {other}},
       false, "Shield AV", true},
      {"not available", {.Available = false, .Antivirus = true}, false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.s.Passive(), c.passive);
    EXPECT_EQ(c.s.Other(), c.other);
    EXPECT_EQ(c.s.Primary(), c.primary);
  }
}

TEST(Status, LastScanIsTheLaterOfQuickAndFull) {
  // Any time after the zero time would do; the test relies on the order alone.
  const base::Time t0 = base::Time{} + 24h * 365 * 55;
  Status s;
  // With neither scan known, the result is the zero time, meaning never.
  EXPECT_EQ(s.LastScan(), base::Time{});
  s.QuickScan = t0;
  EXPECT_EQ(s.LastScan(), t0);
  s.FullScan = t0 + 1h;
  EXPECT_EQ(s.LastScan(), t0 + 1h);
  // The quick scan overtakes the full one again, so a fixed preference for either would fail.
  s.QuickScan = t0 + 2h;
  EXPECT_EQ(s.LastScan(), t0 + 2h);
}

}  // namespace
}  // namespace tarn::antivirus
