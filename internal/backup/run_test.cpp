#include "internal/backup/run.h"

#include <gmock/gmock.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/backup/dir_store.h"
#include "internal/backup/files.h"
#include "internal/backup/paths.h"
#include "internal/backup/restore.h"
#include "internal/backup/store_test.h"
#include "internal/backup/tree_test.h"

namespace tarn::backup {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

class RunTest : public TreeTest {
 protected:
  Options Opts(Store& store, std::vector<std::string> roots) {
    return Options{.store = &store,
                   .cipher = &cipher_,
                   .roots = std::move(roots),
                   .device = "pc",
                   .device_id = 17};
  }
  // The time of every file of a first backup: a second run finds them unchanged.
  static constexpr int64_t kThen = 1'700'000'000'000'000'000;
  // Writes the files (relative path, text) at kThen and backs up "src" a first time.
  base::Result<Manifest> FirstBackup(Store& store,
                                     const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [rel, text] : files) Write(rel, text, kThen);
    return backup::Run(Background(), Opts(store, {Path("src")}));
  }
  // A run of `files` random files of `size` bytes cancelled at its third chunk stored: what it
  // returned and how many chunks it stored.
  std::pair<base::Result<Manifest>, int> CancelAtTheThirdChunk(HookedStore& store, int files,
                                                                size_t size) {
    for (int i = 0; i < files; ++i) Write("src/f" + std::to_string(i), SeededRandomBytes(size, i));
    auto [ctx, cancel] = base::WithCancel(Background());
    std::atomic<int> stored{0};
    store.before = [&, cancel = cancel](std::string_view op) -> std::optional<base::Error> {
      if (op == "PutChunk" && ++stored == 3) cancel();
      return std::nullopt;
    };
    auto m = backup::Run(ctx, Opts(store, {Path("src")}));
    store.before = nullptr;
    return {std::move(m), stored.load()};
  }
  const Entry* Find(const Manifest& m, std::string_view rel) const {
    for (const auto& e : m.entries) {
      if (e.path == Path(rel)) return &e;
    }
    return nullptr;
  }
  // Restores the whole snapshot below a new folder and gives its files by relative path.
  std::map<std::string, std::string> RestoreAll(Store& store, const Manifest& m) {
    const std::string dest = Path("restored-" + m.name);
    backup::Restored done = Restore(
        Background(), {.store = &store, .cipher = &cipher_, .manifest = &m, .destination = dest});
    EXPECT_FALSE(done.err);
    EXPECT_TRUE(done.result.errors.empty()) << done.result.errors.front().reason;
    auto files = Files(dest + Path("src"));
    std::filesystem::remove_all(dest);
    return files;
  }

  const Cipher cipher_ = Key().Cipher();
};

TEST_F(RunTest, RefusesWithoutStoreKeyOrFolders) {
  DirStore store({.root = Path("store")});
  EXPECT_EQ(backup::Run(Background(), Options{.roots = {Path("src")}}).error().Text(),
            "backup: a store and a key are required");
  EXPECT_EQ(backup::Run(Background(), Opts(store, {})).error().Text(), "backup: no folders chosen");
}

// What a run makes of places it cannot read: a run that can read none of its roots fails and
// writes nothing; one that reads some lists the rest as skipped with the reason.
TEST_F(RunTest, UnreadablePlaces) {
  Write("open/a.txt", "a");
  Write("open/locked/b.txt", "b");
  Write("locked/c.txt", "c");
  ASSERT_EQ(::chmod(Path("open/locked").c_str(), 0700), 0);
  ASSERT_EQ(::chmod(Path("locked").c_str(), 0700), 0);
  ASSERT_EQ(::chmod(root_.Path().c_str(), 0755), 0);
  struct Case {
    std::vector<std::string> roots;
    std::string error;         // empty: a snapshot is written
    std::vector<Skip> skips;
    std::vector<std::string> files;
  } cases[] = {
      {{Path("nowhere") + "/", Path("gone")},
       "backup: none of the chosen folders could be read: " + Path("nowhere") +
           " (removed during the backup); " + Path("gone") + " (removed during the backup)"},
      {{Path("locked")},
       "backup: none of the chosen folders could be read: " + Path("locked") + " (access denied)"},
      {{Path("open")}, "", {{Path("open/locked"), "access denied"}}, {Path("open/a.txt")}},
      {{Path("locked"), Path("open/a.txt")},
       "",
       {{Path("locked"), "access denied"}},
       {Path("open/a.txt")}},
  };
  for (const auto& c : cases) {
    const std::string where = c.roots.front();
    std::filesystem::remove_all(Path("store"));
    std::filesystem::create_directory(Path("store"));
    ASSERT_EQ(::chmod(Path("store").c_str(), 0777), 0);  // the other account writes the store
    DirStore store({.root = Path("store")});
    base::Result<Manifest> m = base::Fail(base::Error("not run"));
    {
      AsOtherAccount as;
      m = backup::Run(Background(), Opts(store, c.roots));
    }
    if (!c.error.empty()) {
      ASSERT_FALSE(m) << where;
      EXPECT_EQ(m.error().Text(), c.error);
      EXPECT_TRUE(store.Snapshots(Background())->empty()) << where;
      continue;
    }
    ASSERT_TRUE(m) << where << ": " << m.error().Text();
    EXPECT_EQ(m->skips, c.skips) << where;
    EXPECT_EQ(m->skipped, static_cast<int64_t>(c.skips.size()));
    std::vector<std::string> files;
    for (const auto& e : m->entries) {
      if (!e.dir) files.push_back(e.path);
    }
    EXPECT_EQ(files, c.files) << where;
    EXPECT_EQ(store.Snapshots(Background())->size(), 1u);
  }
}

// A chosen folder that is a link to the real one is backed up under the chosen name.
TEST_F(RunTest, ALinkedRootIsFollowed) {
  Write("elsewhere/docs/a.txt", "linked");
  std::filesystem::create_directory_symlink(Path("elsewhere/docs"), Path("Documents"));
  DirStore store({.root = Path("store")});
  auto m = backup::Run(Background(), Opts(store, {Path("Documents")}));
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->files, 1);
  ASSERT_NE(Find(*m, "Documents/a.txt"), nullptr);
  EXPECT_TRUE(m->skips.empty());
  const std::string dest = Path("restored");
  backup::Restored done = Restore(
      Background(), {.store = &store, .cipher = &cipher_, .manifest = &*m, .destination = dest});
  ASSERT_FALSE(done.err);
  EXPECT_EQ(Files(dest + Path("Documents")),
            (std::map<std::string, std::string>{{"a.txt", "linked"}}));
}

// A first run stores every chunk once, however often its content recurs, commits refs and
// snapshot, and reports its phases in order.
TEST_F(RunTest, FirstRunStoresEachChunkOnce) {
  const base::Bytes big = SeededRandomBytes(3 << 20, 1);
  Write("src/a/big.bin", big);
  Write("src/a/copy.bin", big);
  Write("src/b/note.txt", "a note");
  Write("src/empty", "");
  DirStore store({.root = Path("store")});
  std::vector<std::string> phases;
  Options o = Opts(store, {Path("src")});
  o.on_progress = [&](Progress p) {
    if (phases.empty() || phases.back() != p.phase) phases.push_back(p.phase);
  };
  auto m = backup::Run(Background(), o);
  ASSERT_TRUE(m);
  EXPECT_THAT(phases, ElementsAre("scanning", "copying", "finishing"));
  EXPECT_EQ(m->files, 4);
  EXPECT_EQ(m->dirs, 3);
  EXPECT_EQ(m->bytes, 2 * (3 << 20) + 6);
  EXPECT_EQ(m->new_bytes, (3 << 20) + 6);  // the copy's chunks are the big file's
  EXPECT_TRUE(m->checked);
  EXPECT_EQ(m->device, "pc");
  EXPECT_EQ(m->device_id, 17u);
  EXPECT_EQ(Find(*m, "src/a/copy.bin")->chunks, Find(*m, "src/a/big.bin")->chunks);
  EXPECT_TRUE(Find(*m, "src/empty")->chunks.empty());
  EXPECT_EQ(Find(*m, "src/a/big.bin")->look, kLookScrambled);
  EXPECT_EQ(Find(*m, "src/b/note.txt")->look, kLookUnjudged);

  std::unordered_set<std::string> refs;
  ASSERT_TRUE(store.Refs(m->name, refs));
  std::unordered_set<std::string> used;
  for (const auto& e : m->entries) {
    for (auto& id : e.chunks.Hex()) used.insert(std::move(id));
  }
  EXPECT_EQ(refs, used);
  auto listed = store.Snapshots(Background());
  ASSERT_EQ(listed->size(), 1u);
  auto summary = OpenMeta(cipher_, m->name, listed->front().meta);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->files, 4);
  auto manifest = OpenManifest(cipher_, m->name, *store.GetSnapshot(Background(), m->name));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->entries, m->entries);

  EXPECT_EQ(RestoreAll(store, *m)["a/big.bin"], std::string(big.begin(), big.end()));
}

// A file with the parent's size and time keeps the parent's chunks even if its bytes changed;
// any other file is read again.
TEST_F(RunTest, UnchangedFilesAreNotRead) {
  DirStore store({.root = Path("store")});
  auto parent = FirstBackup(store, {{"src/same.txt", "first"}, {"src/changed.txt", "first"}});
  ASSERT_TRUE(parent);
  Write("src/same.txt", "FIRST", kThen);
  Write("src/changed.txt", "other", kThen + 1);
  Options o = Opts(store, {Path("src")});
  o.parent = ParentInMemory(std::make_shared<Manifest>(*parent));
  auto m = backup::Run(Background(), o);
  ASSERT_TRUE(m);
  EXPECT_EQ(Find(*m, "src/same.txt")->chunks, Find(*parent, "src/same.txt")->chunks);
  EXPECT_NE(Find(*m, "src/changed.txt")->chunks, Find(*parent, "src/changed.txt")->chunks);
  EXPECT_EQ(m->new_bytes, 5);
  EXPECT_EQ(RestoreAll(store, *m)["same.txt"], "first");
}

// The previous snapshot's files are looked up by their own paths: names that differ only in
// case, in a backslash where another has a separator, or in a folder of the same name each
// keep their own chunks, and a file of several chunks keeps them in order. The parent is read
// from the store, once for its index and once for the chunks.
TEST_F(RunTest, EveryUnchangedFileKeepsItsOwnChunks) {
  const base::Bytes big = SeededRandomBytes(12 << 20, 7);
  const std::map<std::string, std::string> texts = {
      {"a.txt", "lower"},       {"A.txt", "UPPER"},       {"dir/x", "in a folder"},
      {"dir\\x", "backslash"}, {"dir.x", "a dot"},       {"Dir/x", "another folder"},
  };
  for (const auto& [rel, text] : texts) Write("src/" + rel, text, kThen);
  Write("src/big.bin", big, kThen);
  // By the path on this system: a recorded path writes a backslash as two.
  auto find = [&](const Manifest& in, std::string_view rel) -> const Entry* {
    for (const Entry& e : in.entries) {
      if (SystemPath(e.path) == Path(rel)) return &e;
    }
    return nullptr;
  };
  DirStore store({.root = Path("store")});
  auto parent = backup::Run(Background(), Opts(store, {Path("src")}));
  ASSERT_TRUE(parent);
  ASSERT_GT(find(*parent, "src/big.bin")->chunks.size(), 1u);

  Write("src/A.txt", "UPPER, now changed", kThen + 1);
  Options o = Opts(store, {Path("src")});
  o.parent = ParentInStore(store, cipher_, parent->name);
  auto m = backup::Run(Background(), o);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->new_bytes, 18);  // A.txt alone was read
  for (const char* rel : {"src/a.txt", "src/dir/x", "src/dir\\x", "src/dir.x", "src/Dir/x",
                          "src/big.bin"}) {
    ASSERT_NE(find(*m, rel), nullptr) << rel;
    EXPECT_EQ(find(*m, rel)->chunks, find(*parent, rel)->chunks) << rel;
  }
  const auto files = RestoreAll(store, *m);
  EXPECT_EQ(files.at("a.txt"), "lower");
  EXPECT_EQ(files.at("A.txt"), "UPPER, now changed");
  EXPECT_EQ(files.at("dir/x"), "in a folder");
  EXPECT_EQ(files.at("dir\\x"), "backslash");
  EXPECT_EQ(files.at("Dir/x"), "another folder");
  EXPECT_EQ(files.at("big.bin"), std::string(big.begin(), big.end()));
}

// The parent's chunks are reused only while the store still holds them: a chunk pruned since
// makes its file be read again, so the new snapshot restores.
TEST_F(RunTest, ReusedChunksMustStillBeStored) {
  DirStore store({.root = Path("store")});
  auto parent = FirstBackup(store, {{"src/kept.txt", "kept content"},
                                    {"src/lost.txt", "lost content"}});
  ASSERT_TRUE(parent);
  const std::string lost = Find(*parent, "src/lost.txt")->chunks.Hex().at(0);
  ASSERT_TRUE(RemoveFile(store.ChunkPath(lost)));
  Options o = Opts(store, {Path("src")});
  o.parent = ParentInStore(store, cipher_, parent->name);
  auto m = backup::Run(Background(), o);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->new_bytes, 12);  // lost.txt was read and stored again
  EXPECT_TRUE(store.GetChunk(Background(), lost));
  const auto files = RestoreAll(store, *m);
  EXPECT_EQ(files.at("lost.txt"), "lost content");
  EXPECT_EQ(files.at("kept.txt"), "kept content");
}

// Of two parent entries with one path the later is the file's: only a chunk lost from its own
// list makes the file be read again, not one that the earlier entry alone named.
TEST_F(RunTest, OnlyTheMatchedDuplicatesLostChunksMakeAFileBeRead) {
  DirStore store({.root = Path("store")});
  auto first = FirstBackup(store, {{"src/a.txt", "first"}, {"src/gone.txt", "gone content"}});
  ASSERT_TRUE(first);
  const Entry a = *Find(*first, "src/a.txt");
  const ChunkList lost = Find(*first, "src/gone.txt")->chunks;
  ASSERT_TRUE(RemoveFile(store.ChunkPath(lost.Hex().at(0))));
  std::filesystem::remove(Path("src/gone.txt"));
  // Same size and time, other bytes: a file reused keeps the parent's content.
  Write("src/a.txt", "FIRST", kThen);
  struct Case {
    std::string name;
    bool earlier_lost;  // else the later, matched entry names the lost chunk
    bool read;
  } cases[] = {
      {"lost in the earlier entry", true, false},
      {"lost in the later entry", false, true},
  };
  for (const auto& c : cases) {
    Manifest parent = *first;
    std::erase_if(parent.entries, [&](const Entry& e) { return !e.dir; });
    Entry earlier = a;
    Entry later = a;
    (c.earlier_lost ? earlier : later).chunks = lost;
    parent.entries.push_back(earlier);
    parent.entries.push_back(later);
    Options o = Opts(store, {Path("src")});
    o.parent = ParentInMemory(std::make_shared<Manifest>(parent));
    auto m = backup::Run(Background(), o);
    ASSERT_TRUE(m) << c.name << ": " << m.error().Text();
    EXPECT_EQ(Find(*m, "src/a.txt")->chunks == a.chunks, !c.read) << c.name;
    EXPECT_EQ(RestoreAll(store, *m).at("a.txt"), c.read ? "FIRST" : "first") << c.name;
  }
}

// A parent read from its store that gives other entries at its second reading (another
// snapshot under its name) fails the run rather than lend a file another's chunks.
TEST_F(RunTest, AParentThatChangesBetweenItsReadingsFailsTheRun) {
  DirStore store({.root = Path("store")});
  auto first = FirstBackup(store, {{"src/a.txt", "a content"}, {"src/b.txt", "b content"}});
  ASSERT_TRUE(first);
  // The first reading gives the snapshot as it was, every later one `later`.
  class Changing : public ParentSnapshot {
   public:
    Changing(Manifest first, Manifest later) : readings_{std::move(first), std::move(later)} {}
    base::Result<Snapshot> Read(const base::Context&, const EntryFn& fn) override {
      const Manifest& m = readings_[std::min<size_t>(read_++, 1)];
      for (const Entry& e : m.entries) {
        if (auto r = fn(e); !r) return base::Fail(r.error());
      }
      return static_cast<const Snapshot&>(m);
    }

   private:
    Manifest readings_[2];
    size_t read_ = 0;
  };
  struct Case {
    std::string name;
    std::function<void(Manifest&)> change;
  };
  const std::vector<Case> cases = {
      {"a file's size", [&](Manifest& m) { m.entries.back().size += 1; }},
      {"a file's time", [&](Manifest& m) { m.entries.back().mod_time += 1; }},
      {"a file's path", [&](Manifest& m) { m.entries.back().path += ".x"; }},
      {"a file made a folder", [&](Manifest& m) { m.entries.back().dir = true; }},
      {"fewer entries", [&](Manifest& m) { m.entries.pop_back(); }},
  };
  for (const auto& c : cases) {
    Manifest later = *first;
    c.change(later);
    Options o = Opts(store, {Path("src")});
    o.parent = std::make_shared<Changing>(*first, later);
    auto m = backup::Run(Background(), o);
    ASSERT_FALSE(m) << c.name;
    EXPECT_THAT(m.error().Text(), HasSubstr("the previous snapshot changed")) << c.name;
    auto listed = store.Snapshots(Background());
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 1u) << c.name;
  }
}

// A parent that does not open costs only time: the run is told, reads every file and writes
// a whole snapshot.
TEST_F(RunTest, AParentThatDoesNotOpenLeavesEveryFileToBeRead) {
  DirStore store({.root = Path("store")});
  auto first = FirstBackup(store, {{"src/a.txt", "a content"}});
  ASSERT_TRUE(first);
  const std::string sealed = Path("store/snapshots/" + first->name + ".full");
  ASSERT_TRUE(std::filesystem::exists(sealed));
  ASSERT_TRUE(WriteFile(sealed, base::AsBytes("damaged"), Existing::kReplace));
  for (const std::string& name : {first->name, std::string("1-00000000")}) {
    Options o = Opts(store, {Path("src")});
    o.parent = ParentInStore(store, cipher_, name);
    std::vector<std::string> told;
    o.on_parent_unread = [&](const base::Error& err) { told.push_back(err.Text()); };
    auto m = backup::Run(Background(), o);
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_EQ(told.size(), 1u) << name;
    EXPECT_EQ(m->new_bytes, 0) << name;  // read again; its chunk was stored already
    EXPECT_EQ(Find(*m, "src/a.txt")->chunks, Find(*first, "src/a.txt")->chunks) << name;
  }
}

// The first failure of the store fails the run; no snapshot is written.
TEST_F(RunTest, StoreFailureFailsTheRun) {
  for (int i = 0; i < 20; ++i) Write("src/f" + std::to_string(i), SeededRandomBytes(10000, i));
  HookedStore store(Path("store"));
  store.before = [](std::string_view op) -> std::optional<base::Error> {
    if (op == "PutChunk") return base::Error("disk full");
    return std::nullopt;
  };
  auto m = backup::Run(Background(), Opts(store, {Path("src")}));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text(), "disk full");
  store.before = nullptr;
  EXPECT_TRUE(store.Snapshots(Background())->empty());
}

// A store that cannot say which of the parent's chunks it still holds fails the run: the
// parent itself opened, so it is not reported as one that does not, nor is every file read.
TEST_F(RunTest, AStoreThatCannotSayWhatTheParentLostFailsTheRun) {
  HookedStore store(Path("store"));
  auto first = FirstBackup(store, {{"src/a.txt", "a content"}});
  ASSERT_TRUE(first);
  int asked = 0;
  store.before = [&](std::string_view op) -> std::optional<base::Error> {
    if (op == "Missing" && asked++ == 0) return base::Error("backup store: busy");
    return std::nullopt;
  };
  Options o = Opts(store, {Path("src")});
  o.parent = ParentInStore(store, cipher_, first->name);
  std::vector<std::string> told;
  o.on_parent_unread = [&](const base::Error& err) { told.push_back(err.Text()); };
  auto m = backup::Run(Background(), o);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text(), "backup store: busy");
  EXPECT_THAT(told, ElementsAre());
  store.before = nullptr;
  EXPECT_EQ(store.Snapshots(Background())->size(), 1u);
}

// What the store answers is checked where the protocol lets a run check it: a store that
// claims chunks it lacks, or answers for chunks it was not asked about, fails the run before
// a snapshot relies on it.
TEST_F(RunTest, AStoreThatMisleadsFailsTheRun) {
  for (int i = 0; i < 5; ++i) Write("src/f" + std::to_string(i), SeededRandomBytes(10000, i));
  struct Case {
    const char* what;
    std::function<void(std::vector<std::string>&)> answer;
    const char* error;
  } cases[] = {
      {"claims every chunk", [](auto& missing) { missing.clear(); },
       "backup store: it says it holds chunk "},
      {"answers for another", [](auto& missing) { missing.push_back(std::string(64, 'e')); },
       "backup store: it answered for chunks it was not asked about"},
  };
  for (const auto& c : cases) {
    HookedStore store(Path(std::string("store-") + c.what));
    store.answer_missing = c.answer;
    auto m = backup::Run(Background(), Opts(store, {Path("src")}));
    ASSERT_FALSE(m) << c.what;
    EXPECT_THAT(m.error().Text(), testing::StartsWith(c.error)) << c.what;
    EXPECT_TRUE(store.Snapshots(Background())->empty()) << c.what;
  }
}

// A store that takes chunks without keeping them is caught after the commit, by chunks the run
// fetches back: the run fails and the snapshot goes again.
TEST_F(RunTest, AStoreThatDropsChunksFailsTheRun) {
  for (int i = 0; i < 20; ++i) Write("src/f" + std::to_string(i), SeededRandomBytes(10000, i));
  HookedStore store(Path("store"));
  store.drops_chunks = true;
  auto m = backup::Run(Background(), Opts(store, {Path("src")}));
  ASSERT_FALSE(m);
  EXPECT_THAT(m.error().Text(), testing::StartsWith("backup store: it took chunk "));
  EXPECT_THAT(m.error().Text(), HasSubstr(std::string(ErrNotFound.text)));
  EXPECT_TRUE(store.Snapshots(Background())->empty());
}

// Chunks that go missing while the run goes on (a prune that did not see it) are stored again
// before the commit the store refused; a file that changed meanwhile goes in as it is now.
TEST_F(RunTest, ChunksLostBeforeTheCommitAreStoredAgain) {
  for (int i = 0; i < 5; ++i) Write("src/f" + std::to_string(i), SeededRandomBytes(10000, i));
  HookedStore store(Path("store"));
  int commits = 0;
  store.before = [&](std::string_view op) -> std::optional<base::Error> {
    if (op == "PutSnapshot" && ++commits == 1) {
      std::filesystem::remove_all(Path("store/chunks"));
      Write("src/f0", "changed meanwhile");
    }
    return std::nullopt;
  };
  auto m = backup::Run(Background(), Opts(store, {Path("src")}));
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(commits, 2);
  EXPECT_EQ(m->files, 5);
  EXPECT_EQ(m->bytes, 4 * 10000 + 17);
  store.before = nullptr;
  EXPECT_EQ(RestoreAll(store, *m), Files(Path("src")));
}

TEST_F(RunTest, CancelledRunWritesNoSnapshot) {
  HookedStore store(Path("store"));
  auto [m, stored] = CancelAtTheThirdChunk(store, 20, 10000);
  ASSERT_FALSE(m);
  EXPECT_TRUE(base::Is(m.error(), base::ErrCanceled)) << m.error().Text();
  EXPECT_TRUE(store.Snapshots(Background())->empty());
}

// A cancel stops the upload tasks at once: they do not go on storing the batch they hold.
TEST_F(RunTest, ACancelledRunStopsStoring) {
  HookedStore store(Path("store"));
  auto [m, stored] = CancelAtTheThirdChunk(store, 200, 100);
  ASSERT_FALSE(m);
  EXPECT_TRUE(base::Is(m.error(), base::ErrCanceled)) << m.error().Text();
  // A batch is 64 small chunks; each task may finish the one chunk it was storing.
  EXPECT_LT(stored, 64);
}

// A store without the refs route (an earlier store) answers "not found": the run goes on.
TEST_F(RunTest, RefsNotOfferedIsNoFailure) {
  Write("src/a", "a");
  HookedStore store(Path("store"));
  store.before = [](std::string_view op) -> std::optional<base::Error> {
    if (op == "PutRefs") return base::Error(ErrNotFound);
    return std::nullopt;
  };
  EXPECT_TRUE(backup::Run(Background(), Opts(store, {Path("src")})));
  store.before = [](std::string_view op) -> std::optional<base::Error> {
    if (op == "PutRefs") return base::Error("backup store: refused");
    return std::nullopt;
  };
  EXPECT_EQ(backup::Run(Background(), Opts(store, {Path("src")})).error().Text(),
            "backup store: refused");
}

TEST_F(RunTest, AlertsFollowTheParent) {
  Write("src/a.txt", "a");
  DirStore store({.root = Path("store")});
  Manifest parent;
  parent.name = "100-abcd";
  parent.alert = Alert{.level = "ransomware",
                       .first = "90-abcd",
                       .since = base::Time(std::chrono::seconds(90)),
                       .reasons = {"20 files that were readable in the last backup are now "
                                   "scrambled, as encrypted files are."}};
  Options o = Opts(store, {Path("src")});
  o.parent = ParentInMemory(std::make_shared<Manifest>(parent));
  auto inherited = backup::Run(Background(), o);
  ASSERT_TRUE(inherited && inherited->alert);
  EXPECT_EQ(inherited->alert->level, "ransomware");
  EXPECT_EQ(inherited->alert->first, "90-abcd");
  EXPECT_EQ(inherited->alert->since, base::Time(std::chrono::seconds(90)));
  EXPECT_TRUE(inherited->alert->inherited);
  EXPECT_THAT(inherited->alert->reasons, ElementsAre(std::string(kInheritedAlertReason)));

  o.acked = {"90-abcd"};
  auto acked = backup::Run(Background(), o);
  ASSERT_TRUE(acked);
  EXPECT_FALSE(acked->alert);

  o.threats = {"Defender found Trojan:Win32/Foo in C:\\Data\\a.exe."};
  auto threat = backup::Run(Background(), o);
  ASSERT_TRUE(threat && threat->alert);
  EXPECT_EQ(threat->alert->level, "threat");
  EXPECT_EQ(threat->alert->first, "");
  EXPECT_THAT(threat->alert->reasons, ElementsAre(o.threats[0]));
}

TEST_F(RunTest, DetectorVerdictStartsAnIncident) {
  for (int i = 0; i < 3; ++i) Write("src/d" + std::to_string(i) + "/HOW_TO_DECRYPT.txt", "pay");
  DirStore store({.root = Path("store")});
  auto m = backup::Run(Background(), Opts(store, {Path("src")}));
  ASSERT_TRUE(m && m->alert);
  EXPECT_EQ(m->alert->first, m->name);
  EXPECT_EQ(m->alert->since, m->time.at);
  EXPECT_THAT(m->alert->reasons,
              ElementsAre("3 new files have a ransom note's name (HOW_TO_DECRYPT.txt)."));
}

}  // namespace
}  // namespace tarn::backup
