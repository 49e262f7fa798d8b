#include "internal/backup/read_ahead.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "internal/backup/decided_files.h"
#include "internal/backup/dir_store.h"
#include "internal/backup/files.h"
#include "internal/backup/parent_snapshot.h"
#include "internal/backup/restore.h"
#include "internal/backup/run.h"
#include "internal/backup/tree_test.h"
#include "internal/backup/walk.h"

namespace tarn::backup {
namespace {

using namespace std::chrono_literals;

constexpr size_t kPage = 4096;

// The file's pages in the system's cache, of those it has; looked at without reading them.
size_t PagesCached(const std::string& path) {
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || st.st_size == 0) return 0;
  const size_t size = static_cast<size_t>(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.Get(), 0);
  if (map == MAP_FAILED) return 0;
  std::vector<unsigned char> in((size + kPage - 1) / kPage);
  size_t cached = 0;
  if (::mincore(map, size, in.data()) == 0) {
    for (unsigned char c : in) cached += c & 1;
  }
  ::munmap(map, size);
  return cached;
}

// Drops the bytes [from, from + length) of the file from the cache (length 0: to its end),
// once they are on disk.
void Evict(const std::string& path, off_t from = 0, off_t length = 0) {
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.Valid()) << path;
  ASSERT_EQ(::fdatasync(fd.Get()), 0);
  ASSERT_EQ(::posix_fadvise(fd.Get(), from, length, POSIX_FADV_DONTNEED), 0);
}

std::string ReadAll(ReadOnlyFile& f, size_t piece) {
  std::string got;
  std::vector<uint8_t> buf(piece);
  for (;;) {
    auto n = f.Read(buf);
    EXPECT_TRUE(n) << n.error().Text();
    if (!n || *n == 0) return got;
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

class ReadAheadTest : public TreeTest {
 protected:
  void SetUp() override {
    Write("probe", "x");
    Evict(Path("probe"));
    if (PagesCached(Path("probe")) != 0) GTEST_SKIP() << "this file system keeps files in memory";
  }

  // A file of `size` random bytes, wholly out of the cache; its content.
  std::string Cold(std::string_view rel, size_t size, uint64_t seed) {
    const base::Bytes bytes = SeededRandomBytes(size, seed);
    Write(rel, bytes);
    Evict(Path(rel));
    return std::string(bytes.begin(), bytes.end());
  }

  Options Opts(Store& store) const {
    return Options{.store = &store, .cipher = &cipher_, .roots = {Path("src")}, .device = "pc"};
  }

  // Whether the file's first `pages` come into the cache within a generous while.
  bool Arrives(std::string_view rel, size_t pages) {
    return Within([&] { return PagesCached(Path(rel)) >= pages; });
  }

  Scanned ScanSource() {
    auto scanned = Scan(Background(), {.roots = {Path("src")}});
    EXPECT_TRUE(scanned);
    return scanned ? std::move(*scanned) : Scanned{};
  }

  const Cipher cipher_ = Key().Cipher();
};

// The first read takes what the cache holds and tells whether it had to wait; the bytes are
// the file's whichever way they came, also where only its start was cached.
TEST_F(ReadAheadTest, AReadTellsWhetherItWaitedAndGivesTheWholeFile) {
  struct Case {
    const char* name;
    size_t size;
    off_t evict_from;  // -1: nothing evicted
    bool waited;
  };
  const Case cases[] = {
      {"cached", 3 * kPage + 7, -1, false},
      {"not cached", 3 * kPage + 7, 0, true},
      {"only its start cached", 1 << 20, 16 * kPage, false},
      {"empty", 0, 0, false},
  };
  for (const Case& c : cases) {
    const std::string rel = std::string("src/") + c.name;
    const base::Bytes bytes = SeededRandomBytes(c.size, c.size);
    Write(rel, bytes);
    if (c.evict_from >= 0) Evict(Path(rel), c.evict_from);
    auto f = ReadOnlyFile::Open(Path(rel));
    ASSERT_TRUE(f) << c.name;
    EXPECT_EQ(ReadAll(*f, 256 << 10), std::string(bytes.begin(), bytes.end())) << c.name;
    EXPECT_EQ(f->Waited(), c.waited) << c.name;
  }
}

TEST_F(ReadAheadTest, AnAskedFileComesIntoTheCacheAndAPipeHoldsNothing) {
  const std::string small = Cold("src/small", 5 * kPage, 1);
  Cold("src/large", 8 << 20, 2);
  ASSERT_EQ(::mkfifo(Path("src/pipe").c_str(), 0600), 0);
  {
    ReadAhead ahead;
    ahead.Want(Path("src/pipe"), 1 << 20);
    ahead.Want(Path("src/missing"), 1 << 20);
    ahead.Want(Path("src/small"), 1 << 20);
    ahead.Want(Path("src/large"), 1 << 20);
    ASSERT_TRUE(Arrives("src/small", 5));
    ASSERT_TRUE(Arrives("src/large", (1 << 20) / kPage));
  }
  // Only the start asked for: the rest of a large file is left to the reader.
  EXPECT_LT(PagesCached(Path("src/large")), (8u << 20) / kPage);
  auto f = ReadOnlyFile::Open(Path("src/small"));
  ASSERT_TRUE(f);
  EXPECT_EQ(ReadAll(*f, 1 << 20), small);
  EXPECT_FALSE(f->Waited());
  // A file whose start is cached is not asked for, which tells the asker the cache serves.
  EXPECT_FALSE(AskAhead(Path("src/small"), 1 << 20));
  EXPECT_FALSE(AskAhead(Path("src/missing"), 1 << 20));
}

// The asker tells once the files it asks for are all in the cache already, and counts afresh
// from a file that was not, or when it resumes.
TEST_F(ReadAheadTest, TheAskerTellsWhenTheCacheServesAlready) {
  for (int i = 0; i < 300; ++i) Write(fmt::format("src/warm{:03}", i), "just written");
  Cold("src/cold", 100, 1);
  ReadAhead ahead;
  for (int i = 0; i < 300; ++i) ahead.Want(Path(fmt::format("src/warm{:03}", i)), 1 << 20);
  ASSERT_TRUE(Within([&] { return ahead.FindsCached(); }));
  ahead.Want(Path("src/cold"), 1 << 20);
  ASSERT_TRUE(Within([&] { return !ahead.FindsCached(); }));
  for (int i = 0; i < 300; ++i) ahead.Want(Path(fmt::format("src/warm{:03}", i)), 1 << 20);
  ASSERT_TRUE(Within([&] { return ahead.FindsCached(); }));
  ahead.Resume();
  EXPECT_FALSE(ahead.FindsCached());
}

// Files of 1 MiB, each counted whole against the 16 MiB asked ahead, among files found
// unchanged since the parent, which are neither asked for nor counted: nothing is asked before
// a read waited, then the files to read up to the bound, then one more for each asked file
// given out. The files come out in the walk's order.
TEST_F(ReadAheadTest, AskedFilesStayWithinTheBoundAndEachGivenOutMakesRoomForTheNext) {
  constexpr size_t kOne = DecidedFiles::kAskedOfOne;
  constexpr size_t kPages = kOne / kPage;
  constexpr int kWithin = DecidedFiles::kAheadBytes / kOne;  // files asked ahead at once
  constexpr int kFresh = kWithin + 4;
  auto fresh = [](int i) { return fmt::format("src/f{:03}", i); };
  auto kept = [](int i) { return fmt::format("src/f{:03}kept", i); };
  for (int i = 0; i < kFresh; ++i) {
    Cold(fresh(i), kOne, i);
    if (i % 4 == 1) Cold(kept(i), kOne, 1000 + i);
  }
  Scanned scanned = ScanSource();
  std::vector<Entry> before = scanned.entries;
  std::erase_if(before, [](const Entry& e) { return !e.path.ends_with("kept"); });
  const ParentFiles parent(before);

  DecidedFiles decided(&parent, scanned);
  std::vector<size_t> given;
  auto next = [&] {
    auto f = decided.Next();
    ASSERT_TRUE(f);
    const std::string& path = scanned.entries[f->pos].path;
    EXPECT_EQ(f->unchanged.has_value(), path.ends_with("kept")) << path;
    given.push_back(f->pos);
  };
  next();  // f000
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(PagesCached(Path(fresh(1))), 0u) << "asked before a read waited";

  decided.ReadWaited();
  // The files after f000 fill the bound; the disk may bring them in any order.
  for (int i = 1; i <= kWithin; ++i) ASSERT_TRUE(Arrives(fresh(i), kPages)) << fresh(i);
  EXPECT_EQ(PagesCached(Path(fresh(kWithin + 1))), 0u) << "asked past the bound";
  for (int i = 1; i < kFresh; i += 4) EXPECT_EQ(PagesCached(Path(kept(i))), 0u) << kept(i);

  next();  // f001, asked: room for the next
  ASSERT_TRUE(Arrives(fresh(kWithin + 1), kPages));
  EXPECT_EQ(PagesCached(Path(fresh(kWithin + 2))), 0u);
  next();  // f001kept, not asked: no room made
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(PagesCached(Path(fresh(kWithin + 2))), 0u);
  next();  // f002: room for the next
  ASSERT_TRUE(Arrives(fresh(kWithin + 2), kPages));
  EXPECT_EQ(PagesCached(Path(fresh(kWithin + 3))), 0u);

  while (auto f = decided.Next()) given.push_back(f->pos);
  EXPECT_EQ(given, std::vector<size_t>(scanned.files.begin(), scanned.files.end()));
  for (int i = 1; i < kFresh; i += 4) EXPECT_EQ(PagesCached(Path(kept(i))), 0u) << kept(i);
}

// A file decided only once the first window is partly given out is asked for as it is
// decided, well before its turn.
TEST_F(ReadAheadTest, AFileBeyondTheFirstWindowIsAskedOnceDecided) {
  constexpr size_t kEmpty = DecidedFiles::kAheadFiles + 76;
  Cold("src/a", 100, 1);
  for (size_t i = 0; i < kEmpty; ++i) Write(fmt::format("src/b{:05}", i), "");
  Cold("src/c", 3 * kPage, 2);
  Scanned scanned = ScanSource();
  ASSERT_EQ(scanned.files.size(), kEmpty + 2);

  DecidedFiles decided(nullptr, scanned);
  ASSERT_TRUE(decided.Next());  // a
  decided.ReadWaited();
  const size_t given = DecidedFiles::kAheadFiles / 2 + 88;
  for (size_t i = 0; i < given; ++i) ASSERT_TRUE(decided.Next());
  EXPECT_TRUE(Arrives("src/c", 3));
  size_t left = 0;
  while (decided.Next()) ++left;
  EXPECT_EQ(left, kEmpty + 2 - 1 - given);
}

// A run whose files are not in the cache asks ahead for them once its first read waits: the
// files read, among others found unchanged, come back whole.
TEST_F(ReadAheadTest, ARunOverFilesNotInTheCacheStoresThemWhole) {
  DirStore store({.root = Path("store")});
  for (int i = 0; i < 300; i += 2) Write(fmt::format("src/d{}/same{}", i / 100, i), "kept");
  auto parent = backup::Run(Background(), Opts(store));
  ASSERT_TRUE(parent);
  std::map<std::string, std::string> want = Files(Path("src"));
  for (int i = 1; i < 300; i += 2) {
    const std::string rel = fmt::format("d{}/new{}", i / 100, i);
    want[rel] = Cold("src/" + rel, i % 50 == 1 ? (3 << 20) + i : 100 + i, i);
  }
  Options o = Opts(store);
  o.parent = ParentInMemory(std::make_shared<Manifest>(*parent));
  auto m = backup::Run(Background(), o);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->skips.empty());
  const std::string dest = Path("restored");
  backup::Restored done = Restore(
      Background(), {.store = &store, .cipher = &cipher_, .manifest = &*m, .destination = dest});
  ASSERT_FALSE(done.err);
  EXPECT_EQ(Files(dest + Path("src")), want);
}

// The files are asked for with the identity of the task that runs the backup: a file that the
// account it acts for may not read is not opened on its behalf.
TEST_F(ReadAheadTest, FilesAreAskedForAsTheAccountTheRunActsFor) {
  if (::geteuid() != 0) GTEST_SKIP() << "only the administrator may act as another account";
  for (int i = 0; i < 20; ++i) Cold(fmt::format("src/a{:02}", i), 100, i);
  Cold("src/secret", 100, 99);
  ASSERT_EQ(::chmod(Path("src/secret").c_str(), 0600), 0);
  ASSERT_EQ(::chmod(root_.Path().c_str(), 0755), 0);
  std::filesystem::create_directory(Path("store"));
  ASSERT_EQ(::chmod(Path("store").c_str(), 0777), 0);  // the other account writes the store
  DirStore store({.root = Path("store")});
  base::Result<Manifest> m = base::Fail(base::Error("not run"));
  {
    AsOtherAccount as;
    m = backup::Run(Background(), Opts(store));
  }
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->skips, (std::vector<Skip>{{Path("src/secret"), "access denied"}}));
  EXPECT_EQ(PagesCached(Path("src/secret")), 0u);
}

}  // namespace
}  // namespace tarn::backup
