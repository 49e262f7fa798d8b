/*
 * Checks the page model without a window, by making the calls in the order a run makes them and
 * reading the state back. One test follows the rows and the rounding of the bar, the other
 * compares a run that succeeds with one that fails.
 */
#include "cmd/tarnex-setup/progress_page.h"

#include <gtest/gtest.h>

namespace tarn::setup {
namespace {

using Row = ProgressPage::Row;

TEST(ProgressPage, StepsAndTheBar) {
  ProgressPage p;
  p.Init(InstallSteps());
  EXPECT_EQ(p.Message(), kPreparing);
  EXPECT_EQ(p.Rows(), std::vector<Row>(5, Row::kWaiting));
  p.SetStep(3, "Installing the NEXLOR Tarn service\u2026");
  EXPECT_EQ(p.Rows(), (std::vector<Row>{Row::kDone, Row::kDone, Row::kActive, Row::kWaiting,
                                        Row::kWaiting}));
  // Two of the five steps lie before step 3: 2/5 is 40.
  EXPECT_EQ(p.BarPercent(), 40);
  EXPECT_EQ(p.Message(), "Installing the NEXLOR Tarn service\u2026");
  // "Finish" stays a plain row until the end: the work reports step 5 only when it logs in.
  p.SetStep(4, "Registering with the system\u2026");
  EXPECT_EQ(p.Rows().back(), Row::kWaiting);
  EXPECT_FALSE(p.CloseEnabled());

  ProgressPage removal;
  removal.Init(RemoveSteps());
  removal.SetStep(2, "Removing settings\u2026");
  // One of three steps is 33.3, rounded down; two of three below are 66.7, rounded up to 67.
  EXPECT_EQ(removal.BarPercent(), 33);
  removal.SetStep(3, "Removing files\u2026");
  EXPECT_EQ(removal.BarPercent(), 67);
}

TEST(ProgressPage, TheEnds) {
  ProgressPage ok;
  ok.Init(InstallSteps());
  ok.SetStep(4, "x");
  ok.Done("NEXLOR Tarn is installed. Open it to log in.", true);
  EXPECT_EQ(ok.Rows(), std::vector<Row>(5, Row::kDone));
  EXPECT_EQ(ok.BarPercent(), 100);
  EXPECT_TRUE(ok.CloseEnabled());
  EXPECT_TRUE(ok.OpenShown());
  EXPECT_TRUE(ok.Error().empty());

  ProgressPage failed;
  failed.Init(InstallSteps());
  failed.SetStep(3, "x");
  failed.Fail("service start failed: no");
  EXPECT_EQ(failed.Error(), "service start failed: no");
  EXPECT_EQ(failed.Message(), kCouldNotFinish);
  EXPECT_TRUE(failed.CloseEnabled());
  EXPECT_FALSE(failed.OpenShown());
  // A failure leaves step 3 (index 2) active instead of resetting it.
  EXPECT_EQ(failed.Rows()[2], Row::kActive);
}

}  // namespace
}  // namespace tarn::setup
