#include "internal/backup/folders_ahead.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "internal/backup/tree_test.h"

namespace tarn::backup {
namespace {

// The tasks over a test's folders, with the subfolders their listings met.
class FoldersAheadTest : public TreeTest {
 protected:
  void Folder(std::string_view rel) const { std::filesystem::create_directories(Path(rel)); }

  // Starts the tasks at the folders and waits until they have listed all they may.
  void ListAhead(FoldersAhead& ahead, std::initializer_list<std::string_view> rels) {
    std::vector<std::string> next;
    for (auto rel : rels) next.push_back(Path(rel));
    ahead.Start(std::move(next));
    ASSERT_TRUE(Within([&] { return !ahead.Running(); }));
  }

  FoldersAhead::Enters Recording(std::string_view left_out = "") {
    return [this, left_out = std::string(left_out)](const std::string& path) {
      std::lock_guard lock(mu_);
      met_.insert(path.substr(root_.Path().string().size() + 1));
      return BaseName(path) != left_out;
    };
  }

  std::set<std::string> Met() {
    std::lock_guard lock(mu_);
    return met_;
  }

 private:
  static std::string BaseName(const std::string& path) {
    return std::filesystem::path(path).filename().string();
  }

  std::mutex mu_;
  std::set<std::string> met_;  // relative to the test's folder
};

// Every folder below those given is listed once, but below one the walk leaves out.
TEST_F(FoldersAheadTest, ListsTheTreesBelowTheFoldersGivenButWhatTheWalkLeavesOut) {
  for (auto rel : {"a/b/c/d", "a/skip/e", "a/f", "g/h"}) Folder(rel);
  Write("a/file", "x");
  FoldersAhead ahead(Recording("skip"));
  ListAhead(ahead, {"a", "g"});
  EXPECT_EQ(Met(), (std::set<std::string>{"a/b", "a/b/c", "a/b/c/d", "a/skip", "a/f", "g/h"}));
}

// Listings that find the cache serving stop the tasks after a run of them, and a later start
// lists again.
TEST_F(FoldersAheadTest, StopsOnceTheCacheServesAndListsAgainWhenStarted) {
  constexpr size_t kFolders = 3 * FoldersAhead::kCachedRun;
  std::vector<std::string> next;
  for (size_t i = 0; i < kFolders; ++i) {
    Folder(fmt::format("f{:03}/below", i));
    next.push_back(Path(fmt::format("f{:03}", i)));
  }
  FoldersAhead ahead(Recording());
  ahead.Start(next);
  ASSERT_TRUE(Within([&] { return !ahead.Running(); }));
  // A folder and its subfolder make two listings; a task or two may have been listing when
  // the run came full.
  const size_t first = Met().size();
  EXPECT_GE(first, FoldersAhead::kCachedRun / 2);
  EXPECT_LT(first, kFolders / 2);

  Folder("f999/below");
  ListAhead(ahead, {"f999"});
  EXPECT_TRUE(Met().contains("f999/below"));
}

// A folder the walk met that is a link by the time it is listed ahead is not listed through:
// the walk follows no link below a root.
TEST_F(FoldersAheadTest, AFolderThatBecameALinkIsNotListedThrough) {
  Folder("outside/below");
  std::filesystem::create_directory_symlink(Path("outside"), Path("linked"));
  FoldersAhead ahead(Recording());
  ListAhead(ahead, {"linked"});
  EXPECT_EQ(Met(), std::set<std::string>{});
}

// Of a very wide folder the tasks take a bounded stretch of subfolders at a time, not all of
// them: what lies further than they may list ahead is met again once the walk is there.
TEST_F(FoldersAheadTest, AVeryWideFolderIsTakenABoundedStretchAtATime) {
  constexpr size_t kWide = FoldersAhead::kAhead + FoldersAhead::kCachedRun;
  for (size_t i = 0; i < kWide; ++i) Folder(fmt::format("wide/{:05}", i));
  FoldersAhead ahead(Recording());
  ahead.Start({Path("wide")});
  for (size_t i = 0; i <= kWide; ++i) ahead.Entered();  // the walk is past them all
  ASSERT_TRUE(Within([&] { return !ahead.Running(); }));
  EXPECT_LE(Met().size(), FoldersAhead::kAhead);
  EXPECT_TRUE(Met().contains("wide/00000"));
}

// The tasks list as the account the walk acts for: a folder it may not read is not listed.
TEST_F(FoldersAheadTest, ListsAsTheAccountTheWalkActsFor) {
  if (::geteuid() != 0) GTEST_SKIP() << "only the administrator may act as another account";
  for (auto rel : {"open/below", "closed/below"}) Folder(rel);
  ASSERT_EQ(::chmod(root_.Path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(Path("open").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(Path("closed").c_str(), 0700), 0);
  AsOtherAccount as;
  FoldersAhead ahead(Recording());
  ListAhead(ahead, {"closed", "open"});
  EXPECT_EQ(Met(), (std::set<std::string>{"open/below"}));
}

}  // namespace
}  // namespace tarn::backup
