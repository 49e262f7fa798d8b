#include "internal/backup/dir_store.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <csignal>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "internal/backup/files.h"
#include "internal/backup/hash.h"
#include "internal/backup/server.h"
#include "internal/base/background_test.h"

namespace {

// While set, flushing this folder fails once it holds a file of this name: the one fault of a
// commit that a real disk cannot be made to produce on demand. Calls from the store reach this
// definition before the C library's.
std::string g_failing_flush_dir;
std::string g_failing_flush_after;

}  // namespace

extern "C" int fsync(int fd) {
  if (!g_failing_flush_dir.empty()) {
    char target[4096] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    if (::readlink(link.c_str(), target, sizeof target - 1) > 0 && target == g_failing_flush_dir &&
        ::access((g_failing_flush_dir + "/" + g_failing_flush_after).c_str(), F_OK) == 0) {
      errno = EIO;
      return -1;
    }
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

// While set, flushing the data of any file whose path holds it fails.
std::string g_failing_data_flush;

// A flush of the whole file system fails while this is set.
bool g_failing_fs_sync = false;

extern "C" int syncfs(int fd) {
  if (g_failing_fs_sync) {
    errno = EIO;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_syncfs, fd));
}

// Run once just before the next new pack's data is flushed: another writer's work at the
// worst moment of this one's.
std::mutex g_on_pack_flush_mu;
std::function<void()> g_on_pack_flush;

extern "C" int fdatasync(int fd) {
  char target[4096] = {};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const bool named = ::readlink(link.c_str(), target, sizeof target - 1) > 0;
  std::function<void()> hook;
  if (named && std::string_view(target).ends_with(".pack.tmp")) {
    std::lock_guard lock(g_on_pack_flush_mu);
    hook = std::exchange(g_on_pack_flush, nullptr);
  }
  if (hook) hook();
  if (!g_failing_data_flush.empty()) {
    if (named && std::string_view(target).find(g_failing_data_flush) != std::string_view::npos) {
      errno = EIO;
      return -1;
    }
  }
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

namespace tarn::backup {
namespace {

namespace fs = std::filesystem;
using base::Bytes;

using base::testing::Bg;

// Only whether the call succeeded, and its error.
template <class T>
base::Result<void> Outcome(const base::Result<T>& r) {
  if (!r) return base::Fail(r.error());
  return {};
}

std::string Id(char c) { return std::string(64, c); }
Digest RawId(char c) { return *ParseChunkID(Id(c)); }
Bytes Blob(std::string_view s) { return Bytes(s.begin(), s.end()); }

class DirStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(testing::TempDir()) /
            ("dirstore-" + std::to_string(::getpid()) + "-" +
             testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string Path(std::string_view rel) const { return (root_ / rel).string(); }
  // A base folder every account may write into (sticky, as a shared drive's often is).
  fs::path SharedBase() const {
    const fs::path base = root_ / "shared";
    fs::create_directories(base);
    fs::permissions(base, fs::perms(01777));
    return base;
  }
  void Write(std::string_view rel, std::string_view content) const {
    fs::create_directories(fs::path(Path(rel)).parent_path());
    std::ofstream(Path(rel), std::ios::binary) << content;
  }
  void Age(std::string_view rel, std::chrono::hours by) const {
    const auto when = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - by);
    const utimbuf times{when, when};
    ASSERT_EQ(::utime(Path(rel).c_str(), &times), 0);
  }
  // Every file below the folder a minute back: a prune keeps what was stored just before it.
  void AgeFiles(std::string_view rel) const {
    for (const auto& e : fs::recursive_directory_iterator(Path(rel))) {
      if (e.is_regular_file()) Age(fs::relative(e.path(), root_).string(), std::chrono::hours(1));
    }
  }
  std::vector<std::string> FilesBelow(std::string_view rel) const {
    std::vector<std::string> out;
    if (!fs::exists(Path(rel))) return out;
    for (const auto& e : fs::recursive_directory_iterator(Path(rel))) {
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root_).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path root_;
};

TEST_F(DirStoreTest, Lifecycle) {
  DirStore store({.root = root_.string()});
  ASSERT_TRUE(store.Snapshots(Bg())->empty());  // no folder yet is no error

  ASSERT_TRUE(store.PutChunk(Bg(), Id('a'), Blob("chunk a")));
  ASSERT_TRUE(store.PutChunk(Bg(), Id('b'), Blob("chunk b")));
  ASSERT_TRUE(store.PutChunk(Bg(), Id('a'), Blob("another copy")));  // the first copy wins
  EXPECT_EQ(*store.GetChunk(Bg(), Id('a')), Blob("chunk a"));
  EXPECT_EQ(store.ChunkPath(Id('a')), Path("chunks/aa/" + Id('a')));
  EXPECT_TRUE(base::Is(store.GetChunk(Bg(), Id('c')).error(), ErrNotFound));

  EXPECT_EQ(*store.Missing(Bg(), {Id('c'), Id('a'), Id('d'), Id('c')}),
            (std::vector<std::string>{Id('c'), Id('d'), Id('c')}));
  EXPECT_TRUE(store.Missing(Bg(), {Id('a')})->empty());

  const std::string name = "1718000000500000000-0a1b2c3d";
  ASSERT_TRUE(store.PutRefs(Bg(), name, {RawId('b'), RawId('a'), RawId('b')}));
  std::unordered_set<std::string> refs;
  ASSERT_TRUE(store.Refs(name, refs));
  EXPECT_EQ(refs, (std::unordered_set<std::string>{Id('a'), Id('b')}));
  Bytes raw(32, 0xaa);
  raw.insert(raw.end(), 32, 0xbb);
  EXPECT_EQ(*ReadFile(Path("snapshots/" + name + ".refs")), raw);  // a's bytes, then b's
  EXPECT_FALSE(store.Has(name));

  ASSERT_TRUE(store.PutSnapshot(Bg(), name, Blob("summary"), Blob("manifest")));
  EXPECT_TRUE(store.Has(name));
  EXPECT_TRUE(store.Stored(name).has_value());
  EXPECT_TRUE(base::Is(store.PutSnapshot(Bg(), name, Blob("s"), Blob("m")).error(), ErrExists));
  EXPECT_TRUE(base::Is(store.PutRefs(Bg(), name, {}).error(), ErrExists));
  EXPECT_TRUE(base::Is(store.PutRefsRaw(name, {}).error(), ErrExists));
  auto list = store.Snapshots(Bg());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, name);
  EXPECT_EQ((*list)[0].meta, Blob("summary"));
  EXPECT_EQ(*store.GetSnapshot(Bg(), name), Blob("manifest"));

  ASSERT_TRUE(store.DeleteSnapshot(Bg(), name));
  EXPECT_TRUE(store.Snapshots(Bg())->empty());
  EXPECT_TRUE(FilesBelow("snapshots").empty());
  EXPECT_TRUE(base::Is(store.DeleteSnapshot(Bg(), name).error(), ErrNotFound));
  EXPECT_TRUE(base::Is(store.GetSnapshot(Bg(), name).error(), ErrNotFound));
  EXPECT_FALSE(store.Stored(name).has_value());
}

TEST_F(DirStoreTest, RejectsBadNamesBeforeWriting) {
  DirStore store({.root = root_.string()});
  const std::string upper(64, 'A');
  struct Case {
    const char* what;
    base::Result<void> result;
    const char* want;
  } cases[] = {
      {"chunk", store.PutChunk(Bg(), upper, Blob("x")), "bad chunk id"},
      {"missing", Outcome(store.Missing(Bg(), {Id('a'), upper})), "bad chunk id"},
      {"get chunk", Outcome(store.GetChunk(Bg(), "abc")), "bad chunk id"},
      {"refs name", store.PutRefs(Bg(), "1-ABCD", {}), "bad snapshot name"},
      {"raw refs", store.PutRefsRaw("1-abcd", Bytes(33)), "bad chunk list"},
      {"snapshot", store.PutSnapshot(Bg(), "1-ab", Blob("s"), Blob("m")), "bad snapshot name"},
      {"delete", store.DeleteSnapshot(Bg(), "1-ABCD"), "bad snapshot name"},
      {"get snapshot", Outcome(store.GetSnapshot(Bg(), "x")), "bad snapshot name"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.what;
    EXPECT_EQ(c.result.error().Text(), c.want) << c.what;
  }
  EXPECT_FALSE(fs::exists(root_));
}

TEST_F(DirStoreTest, ListsCommittedSnapshotsInTimeOrder) {
  DirStore store({.root = root_.string()});
  Write("snapshots/1000-0000.meta", "new");
  Write("snapshots/999-aaaa.meta", "old");
  Write("snapshots/12-ab.meta", "random part too short");
  Write("snapshots/5-abcd.full", "not committed");
  fs::create_directories(Path("snapshots/7-abcd.meta"));               // not a file
  fs::create_symlink(Path("nowhere"), Path("snapshots/8-abcd.meta"));  // unreadable
  auto list = store.Snapshots(Bg());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "999-aaaa");
  EXPECT_EQ((*list)[1].name, "1000-0000");

  // An uncommitted manifest is overwritten by the next attempt.
  ASSERT_TRUE(store.PutSnapshot(Bg(), "5-abcd", Blob("s"), Blob("complete")));
  EXPECT_EQ(*store.GetSnapshot(Bg(), "5-abcd"), Blob("complete"));
}

TEST_F(DirStoreTest, PruneAndStats) {
  DirStore store({.root = root_.string()});
  ASSERT_TRUE(store.PutChunk(Bg(), Id('1'), Blob("kept")));
  ASSERT_TRUE(store.PutChunk(Bg(), Id('2'), Blob("unused")));
  ASSERT_TRUE(store.PutChunk(Bg(), Id('3'), Blob("unused too")));
  for (const char* name : {"10-aaaa", "20-bbbb"}) {
    ASSERT_TRUE(store.PutRefs(Bg(), name, {RawId('1')}));
    ASSERT_TRUE(store.PutSnapshot(Bg(), name, Blob("summary"), Blob("the manifest")));
  }
  EXPECT_EQ(*store.Stats(Bg()), (Stats{2, 3, 2 * (32 + 7 + 12) + 4 + 6 + 10}));

  Write("chunks/11/" + Id('1') + ".0123.tmp", "half");
  Write("chunks/zz/notes.txt", "other file");
  AgeFiles("chunks");
  Write("snapshots/30-cccc.full", "orphan, old");
  Write("snapshots/30-cccc.refs", "orphan, old");
  Write("snapshots/40-dddd.full", "orphan, young");
  Write("snapshots/10-aaaa.full.5678.tmp", "old leftover");
  Age("snapshots/30-cccc.full", std::chrono::hours(25));
  Age("snapshots/30-cccc.refs", std::chrono::hours(25));
  Age("snapshots/10-aaaa.full", std::chrono::hours(25));  // committed: stays
  Age("snapshots/10-aaaa.full.5678.tmp", std::chrono::hours(25));
  Age("snapshots/40-dddd.full", std::chrono::hours(1));

  const Pruned pruned = store.Prune(Bg(), {Id('1')});
  EXPECT_FALSE(pruned.err);
  EXPECT_EQ(pruned.removed, 2);
  EXPECT_EQ(pruned.freed, 6 + 10 + 4);  // the half-written chunk too
  EXPECT_EQ(FilesBelow("chunks"),
            (std::vector<std::string>{"chunks/11/" + Id('1'), "chunks/zz/notes.txt"}));
  EXPECT_EQ(FilesBelow("snapshots"),
            (std::vector<std::string>{"snapshots/10-aaaa.full", "snapshots/10-aaaa.meta",
                                      "snapshots/10-aaaa.refs", "snapshots/20-bbbb.full",
                                      "snapshots/20-bbbb.meta", "snapshots/20-bbbb.refs",
                                      "snapshots/40-dddd.full"}));

  // What committed snapshots reference stays whatever the caller names; once they are gone,
  // so is it.
  EXPECT_EQ(store.Prune(Bg(), {}).removed, 0);
  for (const char* name : {"10-aaaa", "20-bbbb"}) ASSERT_TRUE(store.DeleteSnapshot(Bg(), name));
  const Pruned all = store.Prune(Bg(), {});
  EXPECT_EQ(all.removed, 1);
  EXPECT_EQ(FilesBelow("chunks"), std::vector<std::string>{"chunks/zz/notes.txt"});
}

// While a run holds its lease, a prune keeps the chunks it stored or found present, also ones
// stored long before; once the lease ends, however the run ended, the next prune frees them.
TEST_F(DirStoreTest, PruneKeepsWhatRunningBackupsUse) {
  DirStore store({.root = root_.string()});
  ASSERT_TRUE(store.PutChunk(Bg(), Id('1'), Blob("old, found present")));
  ASSERT_TRUE(store.PutChunk(Bg(), Id('2'), Blob("old, unused")));
  Age("chunks/11/" + Id('1'), std::chrono::hours(48));
  Age("chunks/22/" + Id('2'), std::chrono::hours(48));
  auto lease = store.BeginRun(Bg());
  ASSERT_TRUE(lease) << lease.error().Text();
  EXPECT_TRUE(store.Missing(Bg(), {Id('1'), Id('3')})->size() == 1);
  ASSERT_TRUE(store.PutChunk(Bg(), Id('3'), Blob("new")));
  EXPECT_EQ(store.Prune(Bg(), {}).removed, 1);  // only the unused old one
  EXPECT_EQ(FilesBelow("chunks"),
            (std::vector<std::string>{"chunks/11/" + Id('1'), "chunks/33/" + Id('3')}));
  lease->reset();
  AgeFiles("chunks");
  EXPECT_EQ(store.Prune(Bg(), {}).removed, 2);
  EXPECT_TRUE(FilesBelow("runs").empty());
}

// What is written once a prune has begun (as the file system's clock tells) belongs to a
// backup that started meanwhile: its chunks and temporary files stay, with no lease at all.
TEST_F(DirStoreTest, PruneKeepsWhatCameDuringIt) {
  DirStore store({.root = root_.string()});
  ASSERT_TRUE(store.PutChunk(Bg(), Id('1'), Blob("old")));
  Write("chunks/22/" + Id('2') + ".0123.tmp", "being written");
  ASSERT_TRUE(store.PutChunk(Bg(), Id('3'), Blob("new")));
  AgeFiles("chunks");
  const auto later = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() +
                                                          std::chrono::minutes(1));
  const utimbuf times{later, later};
  for (const std::string& rel : {"chunks/22/" + Id('2') + ".0123.tmp", "chunks/33/" + Id('3')}) {
    ASSERT_EQ(::utime(Path(rel).c_str(), &times), 0);
  }
  EXPECT_EQ(store.Prune(Bg(), {}).removed, 1);
  EXPECT_EQ(FilesBelow("chunks"), (std::vector<std::string>{"chunks/22/" + Id('2') + ".0123.tmp",
                                                            "chunks/33/" + Id('3')}));
}

TEST_F(DirStoreTest, PruneStopsWhenCancelled) {
  DirStore store({.root = root_.string()});
  ASSERT_TRUE(store.PutChunk(Bg(), Id('2'), Blob("x")));
  Write("snapshots/30-cccc.full", "orphan");
  Age("snapshots/30-cccc.full", std::chrono::hours(25));
  auto [ctx, cancel] = base::WithCancel(Bg());
  cancel();
  const Pruned pruned = store.Prune(ctx, {});
  ASSERT_TRUE(pruned.err);
  EXPECT_TRUE(base::Is(*pruned.err, base::ErrCanceled));
  EXPECT_EQ(pruned.removed, 0);
  EXPECT_EQ(FilesBelow("chunks").size(), 1u);
  EXPECT_TRUE(FilesBelow("snapshots").empty());  // the orphans go even so
}

// Once the commit mark is in place the snapshot is stored: a failing flush after it is logged,
// and the caller hears of success, so that no retry meets "exists" for a stored snapshot.
// Refs come from the service's peers as they sent them: a list that names a chunk twice, out
// of order, counts each missing chunk once when the commit is refused.
TEST_F(DirStoreTest, RawRefsCountEachMissingChunkOnce) {
  DirStore store({.root = root_.string()});
  ASSERT_TRUE(store.PutChunk(Bg(), Id('a'), Blob("chunk a")));
  Bytes refs;
  for (char c : {'c', 'b', 'a', 'c', 'b', 'c'}) {
    const Digest id = RawId(c);
    refs.insert(refs.end(), id.begin(), id.end());
  }
  ASSERT_TRUE(store.PutRefsRaw("1-abcd", refs));
  auto put = store.PutSnapshot(Bg(), "1-abcd", Blob("summary"), Blob("manifest"));
  ASSERT_FALSE(put);
  EXPECT_TRUE(base::Is(put.error(), ErrChunksMissing)) << put.error().Text();
  EXPECT_NE(put.error().Text().find("(2 of its chunks are missing)"), std::string::npos)
      << put.error().Text();
}

TEST_F(DirStoreTest, CommitHoldsWhenTheLastFlushFails) {
  std::vector<std::string> logged;
  DirStore store(
      {.root = root_.string(), .log = [&](std::string_view line) { logged.emplace_back(line); }});
  const std::string name = "1718000000500000000-0a1b2c3d";
  ASSERT_TRUE(store.PutChunk(Bg(), Id('a'), Blob("chunk")));
  g_failing_flush_dir = Path("snapshots");
  g_failing_flush_after = name + ".meta";
  auto put = store.PutSnapshot(Bg(), name, Blob("summary"), Blob("manifest"));
  g_failing_flush_dir.clear();
  EXPECT_TRUE(put) << put.error().Text();
  EXPECT_TRUE(store.Has(name));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "backup: snapshot " + name + " is stored, but flushing its folder failed: " +
                           "sync " + Path("snapshots") + ": Input/output error");
  EXPECT_TRUE(base::Is(store.PutSnapshot(Bg(), name, Blob("s"), Blob("m")).error(), ErrExists));
}

// Flushed behind the writer, chunks are in place once the commit has waited for them; chunks
// whose flush failed fail the commit, and nothing of the snapshot is committed.
TEST_F(DirStoreTest, FlushBehindCommitsOnlyFlushedChunks) {
  {
    DirStore store({.root = root_.string(), .flush_behind = true, .pack_below = 0});
    for (char c : {'a', 'b', 'c'}) ASSERT_TRUE(store.PutChunk(Bg(), Id(c), Blob("chunk")));
    ASSERT_TRUE(store.PutSnapshot(Bg(), "1-abcd", Blob("summary"), Blob("manifest")));
    EXPECT_EQ(FilesBelow("chunks").size(), 3u);
  }
  DirStore store({.root = root_.string(), .flush_behind = true, .pack_below = 0});
  ASSERT_TRUE(store.PutChunk(Bg(), Id('d'), Blob("chunk")));  // written; its flush fails later
  EXPECT_EQ(FilesBelow("chunks/dd").size(), 1u);  // under its temporary name
  g_failing_fs_sync = true;
  auto put = store.PutSnapshot(Bg(), "2-abcd", Blob("summary"), Blob("manifest"));
  g_failing_fs_sync = false;
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().Text(), "sync " + root_.string() + ": Input/output error");
  EXPECT_FALSE(store.Has("2-abcd"));
  EXPECT_EQ(FilesBelow("chunks/dd"), std::vector<std::string>{});  // nor its temporary file
}

// Writers of one chunk that race each other leave exactly one whole copy and no temporary
// files, and readers meanwhile see no chunk or a whole one.
TEST_F(DirStoreTest, ConcurrentWritersOfOneChunk) {
  DirStore store({.root = root_.string()});
  constexpr int kWriters = 8;
  constexpr size_t kSize = 256 << 10;
  for (int round = 0; round < 5; ++round) {
    const std::string chunk = Id(static_cast<char>('a' + round));
    std::atomic<bool> go{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&, w] {
        while (!go) {
        }
        ASSERT_TRUE(store.PutChunk(Bg(), chunk, Bytes(kSize, static_cast<uint8_t>(w))));
      });
    }
    threads.emplace_back([&] {
      while (!go) {
      }
      for (int i = 0; i < 200; ++i) {
        auto got = store.GetChunk(Bg(), chunk);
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
    ASSERT_EQ(FilesBelow(dir), std::vector<std::string>{dir + "/" + chunk});
    const Bytes stored = *store.GetChunk(Bg(), chunk);
    EXPECT_EQ(stored, Bytes(kSize, stored[0]));
  }
}

// A write that fails part way leaves neither a partial chunk nor its temporary file.
TEST_F(DirStoreTest, FailedWriteLeavesNothing) {
  fs::create_directories(root_);
  if (::mount("tarn-test", root_.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a small file system here";
  }
  DirStore store({.root = root_.string()});
  auto r = store.PutChunk(Bg(), Id('f'), Bytes(4 << 20, 1));
  const auto left = FilesBelow("chunks");
  ::umount2(root_.c_str(), MNT_DETACH);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("No space left on device"), std::string::npos)
      << r.error().Text();
  EXPECT_TRUE(left.empty());
}

// A base folder that every account may write, as a shared drive's often is: another account
// that plants a device's folder (a link to a folder of its own, or a folder of its own) gets
// nothing of that device's backups, and the service says why; a folder of the service's own
// is used through its descriptor, so that a link put at its name later leads nowhere, and the
// listing sees what was written.
TEST_F(DirStoreTest, AFolderAnotherAccountPlantsInASharedBaseIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant another account's folders";
  constexpr uid_t kOther = 65534;
  const fs::path base = SharedBase();
  fs::create_directories(root_ / "others");
  ASSERT_EQ(::chown(Path("others").c_str(), kOther, kOther), 0);
  fs::create_directory_symlink(root_ / "others", base / "Office-PC-17");
  ASSERT_EQ(::lchown((base / "Office-PC-17").c_str(), kOther, kOther), 0);
  fs::create_directories(base / "Laptop-18");
  ASSERT_EQ(::chown((base / "Laptop-18").c_str(), kOther, kOther), 0);
  struct Case {
    uint32_t id;
    std::string name;
    std::string error;
  } cases[] = {
      {17, "Office-PC", (base / "Office-PC-17").string() + " is a symbolic link"},
      {18, "Laptop", (base / "Laptop-18").string() + " belongs to another account"},
  };
  for (const auto& c : cases) {
    auto store = OpenLocal(base.string(), c.id, c.name, true);
    ASSERT_TRUE(store) << store.error().Text();
    for (const base::Result<void>& put :
         {store->PutChunk(Bg(), Id('a'), Blob("chunk")),
          Outcome(store->BeginRun(Bg())),
          store->PutSnapshot(Bg(), "1-abcd", Blob("summary"), Blob("manifest"))}) {
      ASSERT_FALSE(put) << c.name;
      EXPECT_TRUE(put.error().Text().starts_with(c.error)) << put.error().Text();
    }
    EXPECT_FALSE(store->Snapshots(Bg())) << c.name;
  }
  EXPECT_EQ(FilesBelow("others"), std::vector<std::string>{});
  EXPECT_EQ(FilesBelow("shared/Laptop-18"), std::vector<std::string>{});

  auto own = OpenLocal(base.string(), 19, "Desk", true);
  ASSERT_TRUE(own) << own.error().Text();
  ASSERT_TRUE(own->PutChunk(Bg(), Id('a'), Blob("chunk")));
  // Another account renames the folder away and puts a link of its own at the name.
  fs::rename(base / "Desk-19", base / "moved");
  fs::create_directory_symlink(root_ / "others", base / "Desk-19");
  ASSERT_TRUE(own->PutSnapshot(Bg(), "1-abcd", Blob("summary"), Blob("manifest")));
  EXPECT_EQ(FilesBelow("others"), std::vector<std::string>{});
  // The chunk and the committed snapshot landed in the store's own folder, under its new name.
  const std::vector<std::string> landed = FilesBelow("shared/moved");
  for (const std::string want : {"chunks/", "snapshots/1-abcd"}) {
    EXPECT_TRUE(std::ranges::any_of(landed, [&](const std::string& f) {
      return f.find("shared/moved/" + want) == 0;
    })) << want << " not in " << ::testing::PrintToString(landed);
  }
  ASSERT_EQ(own->Snapshots(Bg())->size(), 1u);
}

// A source's folder is found by the id that ends its name; a folder another account puts in a
// shared base under a name that ends the same way neither takes its place nor shows as a source.
TEST_F(DirStoreTest, AnotherAccountsFolderWithASourcesIdIsPassedOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant another account's folders";
  constexpr uid_t kOther = 65534;
  const fs::path base = SharedBase();
  {
    auto own = OpenLocal(base.string(), 20, "Den", true);
    ASSERT_TRUE(own) << own.error().Text();
    ASSERT_TRUE(own->PutSnapshot(Bg(), "1-abcd", Blob("summary"), Blob("manifest")));
  }
  // Sorts before the source's own folder.
  fs::create_directories(base / "Attic-20");
  ASSERT_EQ(::chown((base / "Attic-20").c_str(), kOther, kOther), 0);

  auto again = OpenLocal(base.string(), 20, "Den", false);
  ASSERT_TRUE(again) << again.error().Text();
  auto listed = again->Snapshots(Bg());
  ASSERT_TRUE(listed) << listed.error().Text();
  EXPECT_EQ(listed->size(), 1u);
  ASSERT_TRUE(again->PutChunk(Bg(), Id('a'), Blob("chunk")));
  EXPECT_EQ(FilesBelow("shared/Attic-20"), std::vector<std::string>{});

  auto sources = Server({.root = base.string()}).Sources();
  ASSERT_TRUE(sources) << sources.error().Text();
  ASSERT_EQ(sources->size(), 1u);
  EXPECT_EQ((*sources)[0].name, "Den");
  EXPECT_EQ((*sources)[0].snapshots, 1);
}

// A store that packs its small chunks, over a folder an earlier version wrote one file per
// chunk into: the old chunks are read and found present, new small ones go into a pack, large
// ones stay files of their own, and every reader sees them all once the commit is done.
TEST_F(DirStoreTest, PacksSmallChunksBesideOldOnes) {
  {
    DirStore old({.root = root_.string()});
    ASSERT_TRUE(old.PutChunk(Bg(), Id('1'), Blob("old chunk")));
  }
  DirStore store({.root = root_.string(), .flush_behind = true});
  EXPECT_TRUE(store.Missing(Bg(), {Id('1')})->empty());
  const Bytes large(100 << 10, 7);
  ASSERT_TRUE(store.PutChunk(Bg(), Id('a'), Blob("small a")));
  ASSERT_TRUE(store.PutChunk(Bg(), Id('b'), Blob("small b")));
  ASSERT_TRUE(store.PutChunk(Bg(), Id('a'), Blob("another copy")));  // the first copy wins
  ASSERT_TRUE(store.PutChunk(Bg(), Id('c'), large));
  // Held in the pack being written: present for this store, and read back on demand.
  EXPECT_TRUE(store.Missing(Bg(), {Id('a'), Id('b')})->empty());
  EXPECT_EQ(*store.GetChunk(Bg(), Id('a')), Blob("small a"));
  ASSERT_TRUE(store.PutChunk(Bg(), Id('d'), Blob("small d")));
  ASSERT_TRUE(
      store.PutRefs(Bg(), "1-abcd", {RawId('1'), RawId('a'), RawId('b'), RawId('c'), RawId('d')}));
  ASSERT_TRUE(store.PutSnapshot(Bg(), "1-abcd", Blob("summary"), Blob("manifest")));

  std::vector<std::string> files;
  for (const auto& f : FilesBelow("chunks")) {
    files.push_back(f.starts_with("chunks/packs/") ? "chunks/packs/" : f);
  }
  EXPECT_EQ(files, (std::vector<std::string>{"chunks/11/" + Id('1'), "chunks/cc/" + Id('c'),
                                             "chunks/packs/", "chunks/packs/"}));
  DirStore reader({.root = root_.string()});
  for (const auto& [id, want] : std::vector<std::pair<std::string, Bytes>>{
           {Id('1'), Blob("old chunk")}, {Id('a'), Blob("small a")},
           {Id('b'), Blob("small b")}, {Id('c'), large}, {Id('d'), Blob("small d")}}) {
    auto got = reader.GetChunk(Bg(), id);
    ASSERT_TRUE(got) << id << ": " << got.error().Text();
    EXPECT_EQ(*got, want) << id;
    RawBuffer buffer;
    auto n = reader.GetChunkInto(Bg(), id, buffer);
    ASSERT_TRUE(n) << id;
    EXPECT_EQ(Bytes(buffer.data(), buffer.data() + *n), want) << id;
  }
  EXPECT_TRUE(base::Is(reader.GetChunk(Bg(), Id('e')).error(), ErrNotFound));
  EXPECT_EQ(*reader.Missing(Bg(), {Id('e'), Id('d'), Id('1')}), std::vector<std::string>{Id('e')});
  const Stats stats = *reader.Stats(Bg());
  EXPECT_EQ(stats.snapshots, 1);
  EXPECT_EQ(stats.chunks, 5);
}

// Two stores on one folder, as two processes are: what one packs the other finds, and a pack
// the other removes or writes anew is looked for again instead of failing the reader.
TEST_F(DirStoreTest, PackIndexFollowsAnotherProcess) {
  DirStore writer({.root = root_.string(), .flush_behind = true});
  DirStore other({.root = root_.string(), .flush_behind = true});
  EXPECT_EQ(other.Missing(Bg(), {Id('a')})->size(), 1u);
  for (char c : {'a', 'b', 'c'}) ASSERT_TRUE(writer.PutChunk(Bg(), Id(c), Blob("chunk")));
  ASSERT_TRUE(writer.PutRefs(Bg(), "1-abcd", {RawId('a')}));
  ASSERT_TRUE(writer.PutSnapshot(Bg(), "1-abcd", Blob("s"), Blob("m")));
  EXPECT_TRUE(other.Missing(Bg(), {Id('a'), Id('b')})->empty());
  EXPECT_EQ(*other.GetChunk(Bg(), Id('b')), Blob("chunk"));

  // The other writes the pack anew with only what the snapshot uses: the first store's index
  // names a pack that is gone, and it looks again.
  AgeFiles("chunks");
  const Pruned pruned = other.Prune(Bg(), {});
  EXPECT_FALSE(pruned.err);
  EXPECT_EQ(pruned.removed, 2);
  EXPECT_EQ(*writer.GetChunk(Bg(), Id('a')), Blob("chunk"));
  EXPECT_EQ(*writer.Missing(Bg(), {Id('a'), Id('b')}), std::vector<std::string>{Id('b')});
  EXPECT_TRUE(base::Is(writer.GetChunk(Bg(), Id('c')).error(), ErrNotFound));
  ASSERT_TRUE(writer.DeleteSnapshot(Bg(), "1-abcd"));
  AgeFiles("chunks");
  EXPECT_EQ(other.Prune(Bg(), {}).removed, 1);
  EXPECT_EQ(FilesBelow("chunks/packs"), std::vector<std::string>{});
  EXPECT_TRUE(base::Is(writer.GetChunk(Bg(), Id('a')).error(), ErrNotFound));
}

// A prune deletes packs nobody uses and writes mostly unused ones anew, but keeps whole every
// pack a running backup found present, the pack being written (however old its file looks)
// and packs a little used: rewriting those would cost more than it frees.
TEST_F(DirStoreTest, PruneRepacksButKeepsWhatRunsUse) {
  DirStore store({.root = root_.string(), .flush_behind = true});
  const Bytes blob(1000, 1);
  for (char c : {'a', 'b', 'c', 'd'}) ASSERT_TRUE(store.PutChunk(Bg(), Id(c), blob));
  ASSERT_TRUE(store.PutRefs(Bg(), "1-abcd", {RawId('a')}));
  ASSERT_TRUE(store.PutSnapshot(Bg(), "1-abcd", Blob("s"), Blob("m")));
  ASSERT_EQ(FilesBelow("chunks/packs").size(), 1u);
  const std::string first = FilesBelow("chunks/packs")[0];
  Age(first, std::chrono::hours(48));
  {
    auto lease = store.BeginRun(Bg());
    ASSERT_TRUE(lease);
    EXPECT_TRUE(store.Missing(Bg(), {Id('b')})->empty());  // found present: its pack is kept
    EXPECT_EQ(store.Prune(Bg(), {}).removed, 0);
    EXPECT_EQ(FilesBelow("chunks/packs"), std::vector<std::string>{first});
  }
  // Being written: its temporary file stays, whatever its time.
  ASSERT_TRUE(store.PutChunk(Bg(), Id('e'), blob));
  for (const auto& f : FilesBelow("chunks/packs")) Age(f, std::chrono::hours(48));
  const Pruned pruned = store.Prune(Bg(), {});
  EXPECT_FALSE(pruned.err);
  EXPECT_EQ(pruned.removed, 3);
  const std::vector<std::string> after = FilesBelow("chunks/packs");
  ASSERT_EQ(after.size(), 2u);  // the new pack and the one being written
  EXPECT_EQ(std::count_if(after.begin(), after.end(),
                          [](const std::string& f) { return f.ends_with(".tmp"); }),
            1);
  EXPECT_EQ(pruned.freed, static_cast<int64_t>(3 * (36 + 1000 + 40)));
  EXPECT_EQ(*store.GetChunk(Bg(), Id('a')), blob);
  EXPECT_TRUE(base::Is(store.GetChunk(Bg(), Id('b')).error(), ErrNotFound));
  ASSERT_TRUE(store.PutRefs(Bg(), "2-abcd", {RawId('a'), RawId('e')}));
  ASSERT_TRUE(store.PutSnapshot(Bg(), "2-abcd", Blob("s"), Blob("m")));

  // A quarter unused or less: left as it is.
  for (char c : {'5', '6', '7', '8'}) ASSERT_TRUE(store.PutChunk(Bg(), Id(c), blob));
  ASSERT_TRUE(store.PutRefs(Bg(), "3-abcd", {RawId('5'), RawId('6'), RawId('7')}));
  ASSERT_TRUE(store.PutSnapshot(Bg(), "3-abcd", Blob("s"), Blob("m")));
  AgeFiles("chunks");
  const std::vector<std::string> before = FilesBelow("chunks/packs");
  EXPECT_EQ(store.Prune(Bg(), {}).removed, 0);
  EXPECT_EQ(FilesBelow("chunks/packs"), before);
}

// A pack whose flush fails never takes its place: the commit that needed its chunks is
// refused and the run can store them again; a writer killed before its pack is in place
// leaves only a temporary file, which a later prune removes.
TEST_F(DirStoreTest, APackNotInPlaceCommitsNothing) {
  {
    DirStore store({.root = root_.string(), .flush_behind = true});
    ASSERT_TRUE(store.PutChunk(Bg(), Id('a'), Blob("chunk a")));
    ASSERT_TRUE(store.PutRefs(Bg(), "1-abcd", {RawId('a')}));
    g_failing_data_flush = ".pack";
    auto put = store.PutSnapshot(Bg(), "1-abcd", Blob("summary"), Blob("manifest"));
    g_failing_data_flush.clear();
    ASSERT_FALSE(put);
    EXPECT_TRUE(base::Is(put.error(), ErrChunksMissing)) << put.error().Text();
    EXPECT_FALSE(store.Has("1-abcd"));
    EXPECT_EQ(FilesBelow("chunks/packs"), std::vector<std::string>{});
    EXPECT_EQ(*store.Missing(Bg(), {Id('a')}), std::vector<std::string>{Id('a')});
    ASSERT_TRUE(store.PutChunk(Bg(), Id('a'), Blob("chunk a")));
    ASSERT_TRUE(store.PutSnapshot(Bg(), "1-abcd", Blob("summary"), Blob("manifest")));
    EXPECT_EQ(*store.GetChunk(Bg(), Id('a')), Blob("chunk a"));
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    DirStore store({.root = root_.string(), .flush_behind = true});
    for (int i = 0; i < 2000; ++i) {
      const std::string hex = base::HexEncode(Sha256(Blob(std::to_string(i))));
      if (!store.PutChunk(Bg(), hex, Bytes(1500, static_cast<uint8_t>(i)))) ::_exit(1);
    }
    ::kill(::getpid(), SIGKILL);  // before anything waits for the pack
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  std::vector<std::string> left = FilesBelow("chunks/packs");
  ASSERT_EQ(left.size(), 2u);  // the first pack, and the killed writer's temporary one
  EXPECT_EQ(std::count_if(left.begin(), left.end(),
                          [](const std::string& f) { return f.ends_with(".pack.tmp"); }),
            1);
  DirStore store({.root = root_.string()});
  EXPECT_EQ(store.Stats(Bg())->chunks, 1);
  AgeFiles("chunks");
  EXPECT_FALSE(store.Prune(Bg(), {}).err);
  ASSERT_EQ(FilesBelow("chunks/packs").size(), 1u);
  EXPECT_TRUE(FilesBelow("chunks/packs")[0].ends_with(".pack"));
  EXPECT_EQ(*store.GetChunk(Bg(), Id('a')), Blob("chunk a"));
}

// A store service's caller may stop without a commit: once no chunk came for a while, the
// open pack and the chunk files waiting to be flushed are put in place by themselves, and
// other readers find them.
TEST_F(DirStoreTest, IdleChunksArePutInPlace) {
  DirStore store({.root = root_.string(),
                  .flush_behind = true,
                  .settle_when_idle = std::chrono::milliseconds(20)});
  const Bytes packed = Blob("chunk a");
  const Bytes own_file(DirStoreConfig{}.pack_below + 1, 'b');
  ASSERT_TRUE(store.PutChunk(Bg(), Id('a'), packed));
  ASSERT_TRUE(store.PutChunk(Bg(), Id('b'), own_file));
  DirStore reader({.root = root_.string()});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!reader.Missing(Bg(), {Id('a'), Id('b')})->empty() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(*reader.GetChunk(Bg(), Id('a')), packed);
  EXPECT_EQ(*reader.GetChunk(Bg(), Id('b')), own_file);
}

// A packed chunk its writer found damaged is taken out (its copy kept aside) without its pack
// neighbours, and can be stored again.
TEST_F(DirStoreTest, DamagedPackedChunkIsStoredAgain) {
  DirStore store({.root = root_.string(), .flush_behind = true});
  ASSERT_TRUE(store.PutChunk(Bg(), Id('a'), Blob("damaged")));
  ASSERT_TRUE(store.PutChunk(Bg(), Id('b'), Blob("neighbour")));
  ASSERT_TRUE(store.PutSnapshot(Bg(), "1-abcd", Blob("s"), Blob("m")));
  const std::string digest = base::HexEncode(Sha256(Blob("damaged")));
  EXPECT_TRUE(base::Is(store.TakeOutDamaged(Bg(), Id('a'), std::string(64, '0')).error(),
                       ErrExists));
  ASSERT_TRUE(store.TakeOutDamaged(Bg(), Id('a'), digest));
  EXPECT_TRUE(base::Is(store.GetChunk(Bg(), Id('a')).error(), ErrNotFound));
  EXPECT_TRUE(base::Is(store.TakeOutDamaged(Bg(), Id('a'), digest).error(), ErrNotFound));
  EXPECT_EQ(*store.Missing(Bg(), {Id('a'), Id('b')}), std::vector<std::string>{Id('a')});
  EXPECT_EQ(*store.GetChunk(Bg(), Id('b')), Blob("neighbour"));
  EXPECT_EQ(*ReadFile(Path("chunks/aa/" + Id('a') + ".damaged")), Blob("damaged"));
  ASSERT_TRUE(store.PutChunk(Bg(), Id('a'), Blob("sound")));
  ASSERT_TRUE(store.PutSnapshot(Bg(), "2-abcd", Blob("s"), Blob("m")));
  EXPECT_EQ(*DirStore({.root = root_.string()}).GetChunk(Bg(), Id('a')), Blob("sound"));
}

// Two processes taking damaged chunks out of one pack at once: each writes the pack anew
// without its own chunk, and neither may so put back the other's; the later one finds its
// chunk in the pack the first one wrote.
TEST_F(DirStoreTest, TakeOutsFromOnePackKeepEachOther) {
  DirStore first({.root = root_.string(), .flush_behind = true});
  DirStore second({.root = root_.string(), .flush_behind = true});  // another process's view
  auto blob = [](char c) { return Blob(std::string("chunk ") + c); };
  auto digest = [&](char c) { return base::HexEncode(Sha256(blob(c))); };
  for (char c : {'a', 'b', 'c'}) ASSERT_TRUE(first.PutChunk(Bg(), Id(c), blob(c)));
  ASSERT_TRUE(first.PutSnapshot(Bg(), "1-abcd", Blob("s"), Blob("m")));
  ASSERT_TRUE(second.Missing(Bg(), {Id('b')})->empty());  // knows the pack as it was
  std::future<base::Result<void>> other;
  {
    std::lock_guard lock(g_on_pack_flush_mu);
    g_on_pack_flush = [&] {
      other = std::async(std::launch::async,
                         [&] { return second.TakeOutDamaged(Bg(), Id('b'), digest('b')); });
      // Done by now unless it waits for the first: either way the first goes on.
      other.wait_for(std::chrono::milliseconds(300));
    };
  }
  ASSERT_TRUE(first.TakeOutDamaged(Bg(), Id('a'), digest('a')));
  ASSERT_TRUE(other.valid());
  auto taken = other.get();
  ASSERT_TRUE(taken) << taken.error().Text();
  DirStore reader({.root = root_.string()});
  EXPECT_EQ(*reader.Missing(Bg(), {Id('a'), Id('b'), Id('c')}),
            (std::vector<std::string>{Id('a'), Id('b')}));
  EXPECT_EQ(*reader.GetChunk(Bg(), Id('c')), blob('c'));
  EXPECT_EQ(FilesBelow("chunks/packs").size(), 1u);
}

// Chunks a pack holds when it is full, so that a test can fill packs.
constexpr int kPackChunks = 16384;

std::string PackedId(int i) { return base::HexEncode(Sha256(Blob("packed " + std::to_string(i)))); }
Bytes PackedBlob(int i) { return Blob("chunk " + std::to_string(i)); }

std::vector<std::string> PackedIds(int n) {
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) ids.push_back(PackedId(i));
  return ids;
}

// Holds the next pack's flush until opened: the packs filled meanwhile queue behind it.
class FlushGate {
 public:
  FlushGate() : opened_(open_.get_future().share()) {
    std::lock_guard lock(g_on_pack_flush_mu);
    g_on_pack_flush = [this] {
      entered_.set_value();
      opened_.wait();
    };
  }
  ~FlushGate() {
    {
      std::lock_guard lock(g_on_pack_flush_mu);
      g_on_pack_flush = nullptr;  // not reached: no later flush may call this gate
    }
    Open();
  }
  bool Entered() {
    return entered_.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  }
  void Open() {
    if (!open_set_.exchange(true)) open_.set_value();
  }

 private:
  std::promise<void> entered_;
  std::promise<void> open_;
  std::shared_future<void> opened_;
  std::atomic<bool> open_set_{false};
};

// Five full packs and one chunk more: one pack at its flush, four queued, one open.
constexpr int kQueuedFill = 5 * kPackChunks + 1;

void FillPacks(DirStore& store, int n) {
  for (int i = 0; i < n; ++i) ASSERT_TRUE(store.PutChunk(Bg(), PackedId(i), PackedBlob(i)));
}

// Full packs are flushed behind their writers, one after the other: while one waits for its
// flush and others for their turn, their chunks are present for this store, a prune leaves
// their temporary files however old they look, and a read of one of them waits until its
// pack is in place.
TEST_F(DirStoreTest, QueuedPacksAreHeldUntilInPlace) {
  DirStore store({.root = root_.string(), .flush_behind = true});
  FlushGate gate;
  FillPacks(store, kQueuedFill);
  ASSERT_TRUE(gate.Entered());
  const int in_held = 3;
  const int in_queued = 4 * kPackChunks + 3;
  EXPECT_TRUE(store.Missing(Bg(), {PackedId(in_held), PackedId(in_queued),
                                   PackedId(kQueuedFill - 1)})
                  ->empty());
  const std::vector<std::string> writing = FilesBelow("chunks/packs");
  EXPECT_EQ(writing.size(), 6u);
  for (const auto& f : writing) Age(f, std::chrono::hours(48));
  EXPECT_FALSE(store.Prune(Bg(), {}).err);
  EXPECT_EQ(FilesBelow("chunks/packs"), writing);

  auto read = [&](int i) {
    return std::async(std::launch::async, [&store, i] { return store.GetChunk(Bg(), PackedId(i)); });
  };
  auto held = read(in_held);
  auto queued = read(in_queued);
  EXPECT_EQ(held.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  gate.Open();
  for (auto [got, i] : {std::pair(&held, in_held), std::pair(&queued, in_queued)}) {
    auto blob = got->get();
    ASSERT_TRUE(blob) << i << ": " << blob.error().Text();
    EXPECT_EQ(*blob, PackedBlob(i));
  }
  std::vector<Digest> refs;
  for (const auto& id : PackedIds(kQueuedFill)) refs.push_back(*ParseChunkID(id));
  ASSERT_TRUE(store.PutRefs(Bg(), "1-abcd", refs));
  ASSERT_TRUE(store.PutSnapshot(Bg(), "1-abcd", Blob("summary"), Blob("manifest")));
  DirStore reader({.root = root_.string()});
  EXPECT_TRUE(reader.Missing(Bg(), PackedIds(kQueuedFill))->empty());
}

// A store that goes while packs wait for their flush puts every one of them in place first.
TEST_F(DirStoreTest, AStoreThatGoesPutsItsQueuedPacksInPlace) {
  auto store = std::make_unique<DirStore>(
      DirStoreConfig{.root = root_.string(), .flush_behind = true});
  FlushGate gate;
  FillPacks(*store, kQueuedFill);
  ASSERT_TRUE(gate.Entered());
  auto gone = std::async(std::launch::async, [&] { store.reset(); });
  EXPECT_EQ(gone.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  gate.Open();
  gone.get();
  DirStore reader({.root = root_.string()});
  EXPECT_TRUE(reader.Missing(Bg(), PackedIds(kQueuedFill))->empty());
  for (const auto& f : FilesBelow("chunks/packs")) EXPECT_TRUE(f.ends_with(".pack")) << f;
  EXPECT_EQ(reader.Stats(Bg())->chunks, kQueuedFill);
}

// A full pack whose flush fails behind its writer fails the commit that needs its chunks,
// which are then missing, while the pack sealed at the commit holds; stored again, they commit.
TEST_F(DirStoreTest, AQueuedPackWhoseFlushFailsIsMissingAtTheCommit) {
  DirStore store({.root = root_.string(), .flush_behind = true});
  std::promise<void> failing;
  {
    std::lock_guard lock(g_on_pack_flush_mu);
    // The full pack's records are in its file by now; the next pack's are still in memory.
    g_on_pack_flush = [&] {
      for (const auto& f : FilesBelow("chunks/packs")) {
        if (fs::file_size(Path(f)) > 0) g_failing_data_flush = f;
      }
      failing.set_value();
    };
  }
  const int n = kPackChunks + 10;
  std::vector<Digest> refs;
  for (const auto& id : PackedIds(n)) refs.push_back(*ParseChunkID(id));
  ASSERT_TRUE(store.PutRefs(Bg(), "1-abcd", refs));
  FillPacks(store, kPackChunks);
  failing.get_future().wait();  // the full pack's flush is the one to fail
  for (int i = kPackChunks; i < n; ++i) {
    ASSERT_TRUE(store.PutChunk(Bg(), PackedId(i), PackedBlob(i)));
  }
  auto put = store.PutSnapshot(Bg(), "1-abcd", Blob("summary"), Blob("manifest"));
  g_failing_data_flush.clear();
  ASSERT_FALSE(put);
  EXPECT_TRUE(base::Is(put.error(), ErrChunksMissing)) << put.error().Text();
  EXPECT_NE(put.error().Text().find(std::to_string(kPackChunks) + " of its chunks"),
            std::string::npos)
      << put.error().Text();
  auto missing = store.Missing(Bg(), PackedIds(n));
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, PackedIds(kPackChunks));
  for (int i = 0; i < kPackChunks; ++i) {
    ASSERT_TRUE(store.PutChunk(Bg(), PackedId(i), PackedBlob(i)));
  }
  ASSERT_TRUE(store.PutSnapshot(Bg(), "1-abcd", Blob("summary"), Blob("manifest")));
  DirStore reader({.root = root_.string()});
  EXPECT_TRUE(reader.Missing(Bg(), PackedIds(n))->empty());
}

TEST(StoreNames, Rules) {
  EXPECT_TRUE(ValidID(Id('0')));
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
  EXPECT_TRUE(SnapshotLess("999-aaaa", "1000-0000"));
  EXPECT_FALSE(SnapshotLess("1000-0000", "999-aaaa"));
  EXPECT_TRUE(SnapshotLess("1000-0000", "1000-0001"));
}

TEST(StoreNames, Sanitize) {
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {"Office-PC", "Office-PC"},
      {"...", "..."},
      {"..", "device"},
      {" . ", "device"},
      {".. .", ".. ."},
      {"Ann's PC. .", "Anns PC. ."},
      {"a.b", "a.b"},
      {"Über/Ärger", "berrger"},
      {"Ωμέγα", "device"},
      {"  Ann's PC  ", "Anns PC"},
      {std::string(60, 'x'), std::string(48, 'x')},
      // The cut comes last: what it leaves is never emptied again.
      {std::string(47, 'x') + " .yz", std::string(47, 'x') + " "},
      {std::string(48, '.') + "PC", std::string(48, '.')},
      {std::string(30, '.') + std::string(30, ' ') + "PC", std::string(30, '.') + std::string(18, ' ')},
      {std::string(60, ' '), "device"},
      {std::string(60, ' ') + "PC", "PC"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sanitize(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace tarn::backup
