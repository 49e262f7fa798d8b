// The check of restored files against the PowerShell stand-in, whose folder scans run for
// real, and the paths of detections.
#include "internal/client/antivirus/backup.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/antivirus/defender.h"
#include "internal/base/temp_dir_test.h"
#include "internal/client/antivirus/testing.h"

namespace tarn::client {
namespace {

using namespace std::chrono_literals;

// Runs ThreatPath over a table. The separator at index 13 in "containerfile:_" is within the limit
// of 19, the one at index 21 in the long kind is not. A leading ":_" or "->" stays because cutting
// there would leave no kind or no container.
TEST(ThreatPath, DropsTheKindAndTheFileInsideAContainer) {
  const struct {
    std::string resource;
    std::string path;
  } cases[] = {
      {"file:_C:\\a\\b.exe", "C:\\a\\b.exe"},
      {"containerfile:_C:\\z.zip->x.exe", "C:\\z.zip"},
      {"file:_ /home/ann/x.com ", "/home/ann/x.com"},
      {":_C:\\starts\\with\\it", ":_C:\\starts\\with\\it"},  // no kind before the separator
      {"averyveryverylongkind:_C:\\x", "averyveryverylongkind:_C:\\x"},
      {"->x.exe", "->x.exe"},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ThreatPath(c.resource), c.path) << c.resource;
}

class CheckRestoredTest : public ::testing::Test {
 protected:
  base::Result<std::vector<HeldBack>> Check(const base::Context& ctx,
                                            const std::vector<std::string>& folders) {
    return CheckRestored(ctx, *engine_, clock_, folders);
  }

  // Declared before standin_ and engine_, whose initialisers use its path.
  base::TempDir dir_;
  testing::StandIn standin_{dir_.String()};
  // Stands still unless a test advances it, so the check's cut-off lies exactly 60 s before the
  // time the test sees.
  base::FakeClock clock_{std::chrono::floor<std::chrono::seconds>(base::Time::clock::now())};
  std::shared_ptr<antivirus::Engine> engine_ = antivirus::Default(dir_.String());
};

TEST_F(CheckRestoredTest, HoldsBackWhatTheScanFinds) {
  testing::Defender d = testing::Healthy(clock_.Now());
  // Found before the check began: not one of the restored files.
  d.detections = {{.id = 99, .at = clock_.Now() - 1h, .file = dir_ / "hold-1/notes.txt"}};
  standin_.Write(d);
  const std::string infected = standin_.Folder("hold-1", true);
  const std::string clean = standin_.Folder("hold-2", false);

  // The missing folder stands between the two real ones, which shows that it is skipped and does
  // not end the check.
  auto held = Check(base::Context::Background(), {infected, dir_ / "gone", clean});
  ASSERT_TRUE(held) << held.error().Text();
  // The infected folder gives the single entry; the detection from an hour ago falls before the 60
  // s cut-off.
  ASSERT_EQ(held->size(), 1u);
  EXPECT_EQ((*held)[0].path, testing::StandIn::Infected(infected));
  EXPECT_EQ((*held)[0].reason, "Microsoft Defender found " + std::string(testing::kTestVirusName));
  EXPECT_EQ(standin_.Runs("scan"), 2u) << "a folder that is gone was scanned";
}

TEST_F(CheckRestoredTest, AFailedScanPutsNothingBack) {
  testing::Defender d = testing::Healthy(clock_.Now());
  // Makes the engine's call fail while the context is still alive, so the error gets the scanner's
  // sentence.
  d.exception = "Access denied.";
  standin_.Write(d);
  const std::string clean = standin_.Folder("hold", false);
  auto held = Check(base::Context::Background(), {clean});
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().Text(),
            "Microsoft Defender could not check the restored files, so nothing was put back: "
            "Access denied.");

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();  // the restore was cancelled
  held = Check(ctx, {clean});
  ASSERT_FALSE(held);
  EXPECT_TRUE(base::Is(held.error(), base::ErrCanceled)) << held.error().Text();
}

}  // namespace
}  // namespace tarn::client
