#include "internal/backup/walk.h"

#include <gmock/gmock.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "internal/backup/tree_test.h"
#include "internal/base/system_error.h"

namespace tarn::backup {
namespace {

using testing::ElementsAre;

std::vector<std::string> Patterns() {
  return std::vector<std::string>(std::begin(kDefaultExcludes), std::end(kDefaultExcludes));
}

TEST(Walk, Exclusions) {
  struct Case {
    std::string name;
    bool excluded;
  } cases[] = {
      {"Thumbs.db", true},     {"THUMBS.DB", true},  // equal but for case
      {"a.tmp", true},         {"A.TMP", false},     // wildcards match case
      {"~$report.docx", true}, {"$RECYCLE.BIN", true}, {"desktop.ini.bak", false},
      {"report.docx", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Excluded(c.name, Patterns()), c.excluded) << c.name;
  EXPECT_FALSE(Excluded("a", {"["}));  // a malformed pattern matches nothing
}

TEST(Walk, WildcardMatch) {
  struct Case {
    std::string pattern, name;
    bool match;
  } cases[] = {
      {"*.tmp", "x.tmp", true},     {"*.tmp", "x.tmpx", false}, {"a?c", "abc", true},
      {"a?c", "ac", false},         {"a?c", "aéc", true},       {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},      {"[^a-c]x", "dx", true},    {"[^a-c]x", "ax", false},
      {"\\*x", "*x", true},         {"\\*x", "ax", false},      {"*a*b*", "xxaxxbxx", true},
      {"*a*b*", "xxbxxaxx", false}, {"[a-", "a", false},        {"a\\", "a", false},
      {"[]a]", "]", false},         {"[z-a]", "m", false},      {"", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WildcardMatch(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
  }
}

TEST(Walk, CleanPath) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/home//ann/./docs/", "/home/ann/docs"},
      {"/a/b/../c", "/a/c"},
      {"/../x", "/x"},
      {"a/../../b", "../b"},
      {"/", "/"},
      {"", "."},
      {".", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

TEST(Walk, SkipReasons) {
  EXPECT_EQ(SkipReason(base::ErrnoError("open x", EACCES)), "access denied");
  EXPECT_EQ(SkipReason(base::ErrnoError("open x", EPERM)), "access denied");
  EXPECT_EQ(SkipReason(base::ErrnoError("open x", ENOENT)), "removed during the backup");
  EXPECT_EQ(SkipReason(base::ErrnoError("open x", EBUSY)), "in use by another program");
  EXPECT_EQ(SkipReason(base::ErrnoError("read x", EIO)), "read x: Input/output error");
}

class ScanTest : public TreeTest {
 protected:
  std::vector<std::string> Paths(const Scanned& s) const {
    std::vector<std::string> out;
    for (const auto& e : s.entries) {
      out.push_back((e.dir ? "d " : "f ") +
                    std::filesystem::path(e.path).lexically_relative(root_.Path()).string());
    }
    return out;
  }
};

// Depth first, a folder before what it holds, names in byte order; links, pipes, excluded
// names and skipped folders passed over; places reached twice taken once.
TEST_F(ScanTest, WalksInOrderAndPassesOver) {
  Write("data/b.txt", "b");
  Write("data/A.txt", "a");
  Write("data/sub/x.bin", "xyz");
  Write("data/Thumbs.db", "t");
  Write("data/$RECYCLE.BIN/old.txt", "o");
  Write("data/skipme/y.txt", "y");
  Write("data/z.tmp", "z");
  Write("outside/secret.txt", "s");
  std::filesystem::create_symlink(Path("outside"), Path("data/link-dir"));
  std::filesystem::create_symlink(Path("outside/secret.txt"), Path("data/link-file"));
  ASSERT_EQ(::mkfifo(Path("data/pipe").c_str(), 0600), 0);

  auto s = Scan(Background(), {.roots = {Path("data"), Path("data/sub"), Path("data/A.txt")},
                               .skip_dirs = {Path("data/skipme/")}});
  ASSERT_TRUE(s);
  EXPECT_THAT(Paths(*s), ElementsAre("d data", "f data/A.txt", "f data/b.txt", "d data/sub",
                                     "f data/sub/x.bin"));
  EXPECT_EQ(s->files, (std::vector<uint32_t>{1, 2, 4}));
  EXPECT_EQ(s->bytes, 5);
  // Links and pipes are left out, and say so.
  EXPECT_THAT(s->skips, ElementsAre(Skip{Path("data/link-dir"), std::string(kLinkLeftOut)},
                                    Skip{Path("data/link-file"), std::string(kLinkLeftOut)},
                                    Skip{Path("data/pipe"), std::string(kSpecialLeftOut)}));
  EXPECT_EQ(s->entries[4].size, 3);
  EXPECT_EQ(s->entries[4].mod_time, ModTime(Path("data/sub/x.bin")));
}

// A chosen file that a chosen folder holds too, in either order, is one entry.
TEST_F(ScanTest, AFileChosenBesideItsFolderIsTakenOnce) {
  Write("data/sub/x.bin", "xyz");
  Write("data/y.txt", "y");
  const std::vector<std::vector<std::string>> orders = {
      {Path("data"), Path("data/sub/x.bin")}, {Path("data/sub/x.bin"), Path("data")}};
  for (const auto& roots : orders) {
    auto s = Scan(Background(), {.roots = roots});
    ASSERT_TRUE(s);
    const auto paths = Paths(*s);
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "f data/sub/x.bin"), 1) << roots[0];
    EXPECT_EQ(s->files.size(), 2u) << roots[0];
    EXPECT_EQ(s->bytes, 4) << roots[0];
  }
}

TEST_F(ScanTest, RootsThemselves) {
  Write("$RECYCLE.BIN/kept.txt", "k");
  Write("file.tmp", "f");
  std::filesystem::create_symlink(Path("file.tmp"), Path("link"));
  auto s = Scan(Background(),
                {.roots = {Path("$RECYCLE.BIN"), Path("file.tmp"), Path("link"), Path("gone")}});
  ASSERT_TRUE(s);
  // A root is walked whatever its name; a single file root is taken; a link to a file is not.
  EXPECT_THAT(Paths(*s), ElementsAre("d $RECYCLE.BIN", "f $RECYCLE.BIN/kept.txt", "f file.tmp"));
  EXPECT_THAT(s->skips, ElementsAre(Skip{Path("link"), "a link that does not lead to a folder"},
                                    Skip{Path("gone"), "removed during the backup"}));
  EXPECT_EQ(s->roots_read, 2u);
}

// A root that links to a folder is walked under its own name; links inside it are not
// followed.
TEST_F(ScanTest, ALinkedRootIsWalkedUnderItsName) {
  Write("real/docs/a.txt", "a");
  Write("real/other/b.txt", "b");
  std::filesystem::create_directory_symlink(Path("real/docs"), Path("Documents"));
  std::filesystem::create_directory_symlink(Path("real/other"), Path("real/docs/other"));
  std::filesystem::create_directory_symlink(Path("nowhere"), Path("Broken"));
  auto s = Scan(Background(), {.roots = {Path("Documents"), Path("Broken")}});
  ASSERT_TRUE(s);
  EXPECT_THAT(Paths(*s), ElementsAre("d Documents", "f Documents/a.txt"));
  EXPECT_THAT(s->skips, ElementsAre(Skip{Path("Documents/other"), std::string(kLinkLeftOut)},
                                    Skip{Path("Broken"), "removed during the backup"}));
  EXPECT_EQ(s->roots_read, 1u);
}

// What the folders above each root allow is recorded from "/" down; a root that a link leads
// elsewhere also records the folders above the place it leads to, and its own entry has the
// bits of that place.
TEST_F(ScanTest, RecordsTheFoldersAboveEachRoot) {
  Write("closed/open/notes.txt", "n");
  Write("elsewhere/real/a.txt", "a");
  ::chmod(Path("closed").c_str(), 0710);
  ::chmod(Path("closed/open").c_str(), 0755);
  ::chmod(Path("elsewhere").c_str(), 0701);
  std::filesystem::create_directory_symlink(Path("elsewhere/real"), Path("closed/linked"));
  auto s = Scan(Background(), {.roots = {Path("closed/open"), Path("closed/linked")}});
  ASSERT_TRUE(s);
  ASSERT_EQ(s->above.size(), 2u);
  auto chain = [](const Above& a) {
    std::vector<std::string> out;
    for (const Entry& f : a.folders) {
      EXPECT_TRUE(f.dir) << f.path;
      out.push_back(fmt::format("{} {:o}", f.path, f.mode & 07777));
    }
    return out;
  };
  auto mode_of = [](const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return fmt::format("{} {:o}", p, st.st_mode & 07777);
  };
  std::vector<std::string> want;
  for (std::filesystem::path p = root_.Path();; p = p.parent_path()) {
    want.insert(want.begin(), mode_of(p.string()));
    if (p == p.parent_path()) break;
  }
  std::vector<std::string> first = want;
  first.push_back(mode_of(Path("closed")));
  EXPECT_EQ(s->above[0].root, Path("closed/open"));
  EXPECT_EQ(chain(s->above[0]), first);
  std::vector<std::string> second = first;
  second.push_back(mode_of(Path("elsewhere")));
  EXPECT_EQ(s->above[1].root, Path("closed/linked"));
  EXPECT_EQ(chain(s->above[1]), second);
  const auto linked = std::find_if(s->entries.begin(), s->entries.end(), [&](const Entry& e) {
    return e.path == Path("closed/linked");
  });
  ASSERT_NE(linked, s->entries.end());
  EXPECT_EQ(linked->mode & 07777, 0755u);
  EXPECT_EQ(linked->mode & S_IFMT, static_cast<uint32_t>(S_IFDIR));
}

// The process's descriptors open now.
size_t OpenDescriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

// The soft limit of descriptors lowered for a test's life.
class FewDescriptors {
 public:
  explicit FewDescriptors(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~FewDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  FewDescriptors(const FewDescriptors&) = delete;
  FewDescriptors& operator=(const FewDescriptors&) = delete;

 private:
  rlimit saved_{};
};

// A tree deeper than the descriptors the process has left is walked whole, the files that
// follow a subfolder in its folder too: the walk holds no folder open below which it walks.
TEST_F(ScanTest, ATreeDeeperThanTheFreeDescriptorsIsWalkedWhole) {
  constexpr int kDepth = 48;
  std::string deepest = "deep";
  for (int i = 0; i < kDepth; ++i) deepest += "/d";
  Write(deepest + "/f", "f");
  Write("deep/e", "e");  // after the subfolder "d"
  base::Result<Scanned> s;
  {
    FewDescriptors few(OpenDescriptors() + 16);
    s = Scan(Background(), {.roots = {Path("deep")}});
  }
  ASSERT_TRUE(s);
  EXPECT_THAT(s->skips, ElementsAre());
  ASSERT_EQ(s->files.size(), 2u);
  EXPECT_EQ(s->entries[s->files[0]].path, Path(deepest + "/f"));
  EXPECT_EQ(s->entries[s->files[1]].path, Path("deep/e"));
  EXPECT_EQ(s->entries.size(), static_cast<size_t>(kDepth + 3));
}

TEST_F(ScanTest, CancelledWalkEnds) {
  Write("data/a", "a");
  auto [ctx, cancel] = base::WithCancel(Background());
  cancel();
  auto s = Scan(ctx, {.roots = {Path("data")}});
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), base::ErrCanceled));
}

// A tree of more entries than a walk may take is refused, whether the one too many is a
// folder or a file, rather than kept under a position that wrapped around.
TEST_F(ScanTest, RefusesMoreEntriesThanItMayTake) {
  Write("data/a", "a");
  Write("data/sub/b", "b");  // data, a, sub, sub/b: four entries
  struct Case {
    std::vector<std::string> roots;
    size_t max_entries;
    bool refused;
  } cases[] = {
      {{"data"}, 4, false}, {{"data"}, 3, true},  // the last file is one too many
      {{"data"}, 2, true},                        // the folder sub
      {{"data"}, 0, true},                        // the root itself
      {{"data/a"}, 1, false}, {{"data/a"}, 0, true},  // a chosen file
  };
  for (const auto& c : cases) {
    std::vector<std::string> roots;
    for (const auto& r : c.roots) roots.push_back(Path(r));
    auto s = Scan(Background(), {.roots = roots, .max_entries = c.max_entries});
    const std::string label = c.roots[0] + " at most " + std::to_string(c.max_entries);
    if (!c.refused) {
      ASSERT_TRUE(s) << label << ": " << s.error().Text();
      EXPECT_EQ(s->entries.size(), c.max_entries) << label;
      continue;
    }
    ASSERT_FALSE(s) << label;
    EXPECT_EQ(s.error().Text(), "the chosen folders hold more than " +
                                    std::to_string(c.max_entries) +
                                    " folders and files, more than one backup can take")
        << label;
  }
}

// A folder replaced by a link after its folder was listed, while the walk was busy with what
// comes before it, is passed over as a link, not walked through: what it leads to is not the
// chosen folder's.
TEST_F(ScanTest, AFolderThatBecameALinkIsNotFollowed) {
  for (int i = 0; i < 500; ++i) Write(fmt::format("data/a/f{:03}", i), "x");
  Write("data/b/inner.txt", "i");
  Write("outside/secret/s.txt", "s");
  auto s = Scan(Background(),
                {.roots = {Path("data")}, .on_progress = [&](int64_t, int64_t, const std::string&) {
                   std::filesystem::remove_all(Path("data/b"));
                   std::filesystem::create_directory_symlink(Path("outside"), Path("data/b"));
                 }});
  ASSERT_TRUE(s);
  for (const auto& e : s->entries) EXPECT_FALSE(e.path.starts_with(Path("data/b"))) << e.path;
  EXPECT_THAT(s->skips, ElementsAre(Skip{Path("data/b"), std::string(kLinkLeftOut)}));
}

TEST_F(ScanTest, ReportsEvery500thFile) {
  for (int i = 0; i < 1001; ++i) Write("data/f" + std::to_string(1000 + i), "x");
  std::vector<int64_t> reported;
  auto s = Scan(Background(), {.roots = {Path("data")},
                               .on_progress = [&](int64_t files, int64_t, const std::string&) {
                                 reported.push_back(files);
                               }});
  ASSERT_TRUE(s);
  EXPECT_EQ(reported, (std::vector<int64_t>{500, 1000}));
}

}  // namespace
}  // namespace tarn::backup
