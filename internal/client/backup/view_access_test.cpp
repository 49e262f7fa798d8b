#include "internal/client/backup/view_access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/temp_dir_test.h"
#include "internal/client/test_support.h"
#include "internal/platform/account.h"

namespace tarn::client {
namespace {

// An account other than the administrator's sees no path inside a folder it cannot enter, nor
// a name in a folder it may only pass through, down from the chosen folder (whose own path is
// known); the administrator sees every path, and the chosen folders stay for everyone.
TEST(ViewAccess, PathsInClosedPlacesAreLeftOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs folders of the administrator's own";
  base::TempDir dir;
  const std::string open = dir / "open";
  const std::string closed = dir / "closed";
  const std::string passed = dir / "passed";
  std::filesystem::create_directories(open);
  std::filesystem::create_directories(closed);
  std::filesystem::create_directories(passed + "/listed");
  std::filesystem::create_directories(passed + "/chosen");
  ::chmod(dir.String().c_str(), 0755);
  ::chmod(open.c_str(), 0755);
  ::chmod(closed.c_str(), 0700);
  ::chmod(passed.c_str(), 0711);
  ::chmod((passed + "/listed").c_str(), 0755);
  ::chmod((passed + "/chosen").c_str(), 0755);
  const auto nobody = platform::FindAccount("nobody");
  ASSERT_TRUE(nobody);
  BackupView v;
  v.folders = std::vector<std::string>{closed, open, dir.String(), passed + "/chosen/"};
  v.last = BackupResult{.skips = {{closed + "/secret.txt", "access denied"},
                                  {open + "/busy.txt", "in use by another program"},
                                  {passed + "/name-to-find.txt", "access denied"},
                                  {passed + "/listed/name-to-find.txt", "access denied"},
                                  {passed + "/chosen/known.txt", "access denied"}}};
  v.alert = backup::Alert{.examples = {closed + "/a.docx.locked", open + "/b.docx.locked"}};
  v.running = JobView{.progress = {.current = closed + "/secret.txt"}};

  BackupView seen = v;
  HideUnreachable(seen, Caller{.account = nobody->id, .standing = Standing::kDisplayUser});
  ASSERT_EQ(seen.last->skips.size(), 2u);
  EXPECT_EQ(seen.last->skips[0].path, open + "/busy.txt");
  EXPECT_EQ(seen.last->skips[1].path, passed + "/chosen/known.txt");
  EXPECT_EQ(seen.alert->examples, std::vector<std::string>{open + "/b.docx.locked"});
  EXPECT_EQ(seen.running->progress.current, "");
  EXPECT_EQ(seen.folders, v.folders);

  BackupView whole = v;
  HideUnreachable(whole, Caller{.account = 0, .standing = Standing::kAdministrator});
  EXPECT_EQ(whole.last->skips.size(), 5u);
  EXPECT_EQ(whole.alert->examples.size(), 2u);
  EXPECT_EQ(whole.running->progress.current, closed + "/secret.txt");
}

}  // namespace
}  // namespace tarn::client
