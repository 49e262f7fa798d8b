#include "internal/backup/dir_store.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/backup/files.h"

namespace tarn::backup {
namespace {

namespace fs = std::filesystem;
using base::Bytes;

const base::Context& bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

// Only whether the call succeeded, and its error.
template <class T>
base::Result<void> outcome(const base::Result<T>& r) {
  if (!r) return base::Fail(r.error());
  return {};
}

std::string id(char c) { return std::string(64, c); }
Bytes blob(std::string_view s) { return Bytes(s.begin(), s.end()); }

class DirStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(testing::TempDir()) /
            ("dirstore-" + std::to_string(::getpid()) + "-" +
             testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string path(std::string_view rel) const { return (root_ / rel).string(); }
  void write(std::string_view rel, std::string_view content) const {
    fs::create_directories(fs::path(path(rel)).parent_path());
    std::ofstream(path(rel), std::ios::binary) << content;
  }
  void age(std::string_view rel, std::chrono::hours by) const {
    const auto when = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - by);
    const utimbuf times{when, when};
    ASSERT_EQ(::utime(path(rel).c_str(), &times), 0);
  }
  std::vector<std::string> filesBelow(std::string_view rel) const {
    std::vector<std::string> out;
    if (!fs::exists(path(rel))) return out;
    for (const auto& e : fs::recursive_directory_iterator(path(rel))) {
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root_).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path root_;
};

TEST_F(DirStoreTest, Lifecycle) {
  DirStore store(root_.string());
  ASSERT_TRUE(store.Snapshots(bg())->empty());  // no folder yet is no error

  ASSERT_TRUE(store.PutChunk(bg(), id('a'), blob("chunk a")));
  ASSERT_TRUE(store.PutChunk(bg(), id('b'), blob("chunk b")));
  ASSERT_TRUE(store.PutChunk(bg(), id('a'), blob("another copy")));  // the first copy wins
  EXPECT_EQ(*store.GetChunk(bg(), id('a')), blob("chunk a"));
  EXPECT_EQ(store.chunkPath(id('a')), path("chunks/aa/" + id('a')));
  EXPECT_TRUE(base::Is(store.GetChunk(bg(), id('c')).error(), ErrNotFound));

  EXPECT_EQ(*store.Missing(bg(), {id('c'), id('a'), id('d'), id('c')}),
            (std::vector<std::string>{id('c'), id('d'), id('c')}));
  EXPECT_TRUE(store.Missing(bg(), {id('a')})->empty());

  const std::string name = "1718000000500000000-0a1b2c3d";
  ASSERT_TRUE(store.PutRefs(bg(), name, {id('b'), id('a'), id('b')}));
  std::unordered_set<std::string> refs;
  ASSERT_TRUE(store.refs(name, refs));
  EXPECT_EQ(refs, (std::unordered_set<std::string>{id('a'), id('b')}));
  Bytes raw(32, 0xaa);
  raw.insert(raw.end(), 32, 0xbb);
  EXPECT_EQ(*readFile(path("snapshots/" + name + ".refs")), raw);  // a's bytes, then b's
  EXPECT_FALSE(store.has(name));

  ASSERT_TRUE(store.PutSnapshot(bg(), name, blob("summary"), blob("manifest")));
  EXPECT_TRUE(store.has(name));
  EXPECT_TRUE(store.stored(name).has_value());
  EXPECT_TRUE(base::Is(store.PutSnapshot(bg(), name, blob("s"), blob("m")).error(), ErrExists));
  EXPECT_TRUE(base::Is(store.PutRefs(bg(), name, {}).error(), ErrExists));
  EXPECT_TRUE(base::Is(store.putRefsRaw(name, {}).error(), ErrExists));
  auto list = store.Snapshots(bg());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Name, name);
  EXPECT_EQ((*list)[0].Meta, blob("summary"));
  EXPECT_EQ(*store.GetSnapshot(bg(), name), blob("manifest"));

  ASSERT_TRUE(store.DeleteSnapshot(bg(), name));
  EXPECT_TRUE(store.Snapshots(bg())->empty());
  EXPECT_TRUE(filesBelow("snapshots").empty());
  EXPECT_TRUE(base::Is(store.DeleteSnapshot(bg(), name).error(), ErrNotFound));
  EXPECT_TRUE(base::Is(store.GetSnapshot(bg(), name).error(), ErrNotFound));
  EXPECT_FALSE(store.stored(name).has_value());
}

TEST_F(DirStoreTest, RejectsBadNamesBeforeWriting) {
  DirStore store(root_.string());
  const std::string upper(64, 'A');
  struct Case {
    const char* what;
    base::Result<void> result;
    const char* want;
  } cases[] = {
      {"chunk", store.PutChunk(bg(), upper, blob("x")), "bad chunk id"},
      {"missing", outcome(store.Missing(bg(), {id('a'), upper})), "bad chunk id"},
      {"get chunk", outcome(store.GetChunk(bg(), "abc")), "bad chunk id"},
      {"refs id", store.PutRefs(bg(), "1-abcd", {id('a'), std::string(63, 'a')}), "bad chunk id"},
      {"refs name", store.PutRefs(bg(), "1-ABCD", {}), "bad snapshot name"},
      {"raw refs", store.putRefsRaw("1-abcd", Bytes(33)), "bad chunk list"},
      {"snapshot", store.PutSnapshot(bg(), "1-ab", blob("s"), blob("m")), "bad snapshot name"},
      {"delete", store.DeleteSnapshot(bg(), "1-ABCD"), "bad snapshot name"},
      {"get snapshot", outcome(store.GetSnapshot(bg(), "x")), "bad snapshot name"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.what;
    EXPECT_EQ(c.result.error().Text(), c.want) << c.what;
  }
  EXPECT_FALSE(fs::exists(root_));
}

TEST_F(DirStoreTest, ListsCommittedSnapshotsInTimeOrder) {
  DirStore store(root_.string());
  write("snapshots/1000-0000.meta", "new");
  write("snapshots/999-aaaa.meta", "old");
  write("snapshots/12-ab.meta", "random part too short");
  write("snapshots/5-abcd.full", "not committed");
  fs::create_directories(path("snapshots/7-abcd.meta"));               // not a file
  fs::create_symlink(path("nowhere"), path("snapshots/8-abcd.meta"));  // unreadable
  auto list = store.Snapshots(bg());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "999-aaaa");
  EXPECT_EQ((*list)[1].Name, "1000-0000");

  // An uncommitted manifest is overwritten by the next attempt.
  ASSERT_TRUE(store.PutSnapshot(bg(), "5-abcd", blob("s"), blob("complete")));
  EXPECT_EQ(*store.GetSnapshot(bg(), "5-abcd"), blob("complete"));
}

TEST_F(DirStoreTest, PruneAndStats) {
  DirStore store(root_.string());
  for (const char* name : {"10-aaaa", "20-bbbb"}) {
    ASSERT_TRUE(store.PutRefs(bg(), name, {id('1')}));
    ASSERT_TRUE(store.PutSnapshot(bg(), name, blob("summary"), blob("the manifest")));
  }
  ASSERT_TRUE(store.PutChunk(bg(), id('1'), blob("kept")));
  ASSERT_TRUE(store.PutChunk(bg(), id('2'), blob("unused")));
  ASSERT_TRUE(store.PutChunk(bg(), id('3'), blob("unused too")));
  EXPECT_EQ(*store.Stats(bg()), (Stats{2, 3, 2 * (32 + 7 + 12) + 4 + 6 + 10}));

  write("chunks/11/" + id('1') + ".0123.tmp", "half");
  write("chunks/zz/notes.txt", "other file");
  write("snapshots/30-cccc.full", "orphan, old");
  write("snapshots/30-cccc.refs", "orphan, old");
  write("snapshots/40-dddd.full", "orphan, young");
  write("snapshots/10-aaaa.full.5678.tmp", "old leftover");
  age("snapshots/30-cccc.full", std::chrono::hours(25));
  age("snapshots/30-cccc.refs", std::chrono::hours(25));
  age("snapshots/10-aaaa.full", std::chrono::hours(25));  // committed: stays
  age("snapshots/10-aaaa.full.5678.tmp", std::chrono::hours(25));
  age("snapshots/40-dddd.full", std::chrono::hours(1));

  const Pruned pruned = store.Prune(bg(), {id('1')});
  EXPECT_FALSE(pruned.Err);
  EXPECT_EQ(pruned.Removed, 2);
  EXPECT_EQ(pruned.Freed, 6 + 10);
  EXPECT_EQ(filesBelow("chunks"),
            (std::vector<std::string>{"chunks/11/" + id('1'), "chunks/zz/notes.txt"}));
  EXPECT_EQ(filesBelow("snapshots"),
            (std::vector<std::string>{"snapshots/10-aaaa.full", "snapshots/10-aaaa.meta",
                                      "snapshots/10-aaaa.refs", "snapshots/20-bbbb.full",
                                      "snapshots/20-bbbb.meta", "snapshots/20-bbbb.refs",
                                      "snapshots/40-dddd.full"}));

  const Pruned all = store.Prune(bg(), {});
  EXPECT_EQ(all.Removed, 1);
  EXPECT_EQ(filesBelow("chunks"), std::vector<std::string>{"chunks/zz/notes.txt"});
}

TEST_F(DirStoreTest, PruneStopsWhenCancelled) {
  DirStore store(root_.string());
  ASSERT_TRUE(store.PutChunk(bg(), id('2'), blob("x")));
  write("snapshots/30-cccc.full", "orphan");
  age("snapshots/30-cccc.full", std::chrono::hours(25));
  auto [ctx, cancel] = base::WithCancel(bg());
  cancel();
  const Pruned pruned = store.Prune(ctx, {});
  ASSERT_TRUE(pruned.Err);
  EXPECT_TRUE(base::Is(*pruned.Err, base::ErrCanceled));
  EXPECT_EQ(pruned.Removed, 0);
  EXPECT_EQ(filesBelow("chunks").size(), 1u);
  EXPECT_TRUE(filesBelow("snapshots").empty());  // the orphans go even so
}

// Writers of one chunk that race each other leave exactly one whole copy and no temporary
// files, and readers meanwhile see no chunk or a whole one.
TEST_F(DirStoreTest, ConcurrentWritersOfOneChunk) {
  DirStore store(root_.string());
  constexpr int kWriters = 8;
  constexpr size_t kSize = 256 << 10;
  for (int round = 0; round < 5; ++round) {
    const std::string chunk = id(static_cast<char>('a' + round));
    std::atomic<bool> go{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&, w] {
        while (!go) {
        }
        ASSERT_TRUE(store.PutChunk(bg(), chunk, Bytes(kSize, static_cast<uint8_t>(w))));
      });
    }
    threads.emplace_back([&] {
      while (!go) {
      }
      for (int i = 0; i < 200; ++i) {
        auto got = store.GetChunk(bg(), chunk);
        if (got && (got->size() != kSize ||
                    std::count(got->begin(), got->end(), (*got)[0]) != static_cast<long>(kSize))) {
          ++torn;
        }
      }
    });
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(torn, 0);
    const std::string dir = "chunks/" + chunk.substr(0, 2);
    ASSERT_EQ(filesBelow(dir), std::vector<std::string>{dir + "/" + chunk});
    const Bytes stored = *store.GetChunk(bg(), chunk);
    EXPECT_EQ(stored, Bytes(kSize, stored[0]));
  }
}

// A write that fails part way leaves neither a partial chunk nor its temporary file.
TEST_F(DirStoreTest, FailedWriteLeavesNothing) {
  fs::create_directories(root_);
  if (::mount("tarn-test", root_.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a small file system here";
  }
  DirStore store(root_.string());
  auto r = store.PutChunk(bg(), id('f'), Bytes(4 << 20, 1));
  const auto left = filesBelow("chunks");
  ::umount2(root_.c_str(), MNT_DETACH);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("No space left on device"), std::string::npos)
      << r.error().Text();
  EXPECT_TRUE(left.empty());
}

TEST(StoreNames, Rules) {
  EXPECT_TRUE(ValidID(id('0')));
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'A'),
                                 std::string(63, 'a') + "g"}) {
    EXPECT_FALSE(ValidID(bad)) << bad;
  }
  for (const char* good :
       {"1-abcd", "1718000000500000000-0a1b2c3d", "12345678901234567890-0123456789abcdef"}) {
    EXPECT_TRUE(ValidName(good)) << good;
  }
  for (const char* bad : {"", "-abcd", "1-abc", "1-ABCD", "123456789012345678901-abcd",
                          "1-0123456789abcdef0", "1abcd", "x-abcd", "1-abcd-ef"}) {
    EXPECT_FALSE(ValidName(bad)) << bad;
  }
  EXPECT_TRUE(snapshotLess("999-aaaa", "1000-0000"));
  EXPECT_FALSE(snapshotLess("1000-0000", "999-aaaa"));
  EXPECT_TRUE(snapshotLess("1000-0000", "1000-0001"));
}

TEST(StoreNames, Sanitize) {
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {"Office-PC", "Office-PC"},
      {"...", "..."},
      {"..", "device"},
      {"Über/Ärger", "berrger"},
      {"Ωμέγα", "device"},
      {"  Ann's PC  ", "Anns PC"},
      {std::string(60, 'x'), std::string(48, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace tarn::backup
