#include "internal/backup/restore.h"

#include <gmock/gmock.h>
#include <sys/stat.h>

#include "internal/backup/dir_store.h"
#include "internal/backup/files.h"
#include "internal/backup/run.h"
#include "internal/backup/store_test.h"
#include "internal/backup/tree_test.h"

namespace tarn::backup {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

class RestoreTest : public TreeTest {
 protected:
  // A tree with what a restore must bring back exactly: empty and large files, deep folders,
  // names with blanks and non-ASCII letters, odd permissions and times with nanoseconds.
  void WriteTree() {
    Write("src/empty.txt", "", 1'600'000'000'123'456'789);
    Write("src/large.bin", RandomContent(20 << 20, 1), 1'650'000'000'000'000'001);
    Write("src/a/b/c/d/e/f/g/deep.txt", "deep", 1'700'000'000'999'999'999);
    Write("src/names/with blanks and ünïcödé — ok.txt", "names", 1'680'000'000'000'000'000);
    Write("src/names/日本語.md", "text", 1'690'000'000'000'000'000);
    Write("src/modes/read-only.txt", "ro", 1'610'000'000'000'000'000);
    Write("src/modes/script.sh", "#!/bin/sh\n", 1'620'000'000'000'000'000);
    ::chmod(Path("src/modes/read-only.txt").c_str(), 0400);
    ::chmod(Path("src/modes/script.sh").c_str(), 0755);
    std::filesystem::create_directories(Path("src/empty folder"));
  }

  Manifest BackUp() {
    auto m =
        backup::Run(Background(), {.store = &*store_, .cipher = &cipher_, .roots = {Path("src")}});
    EXPECT_TRUE(m) << m.error().Text();
    return std::move(*m);
  }

  Restored Do(const Manifest& m, std::vector<std::string> paths, std::string dest,
              StageFn stage = nullptr, const base::Context& ctx = Background()) {
    return Restore(ctx, {.store = &*store_,
                         .cipher = &cipher_,
                         .manifest = &m,
                         .paths = std::move(paths),
                         .destination = std::move(dest),
                         .stage = std::move(stage)});
  }

  // Every file below `got` has the bytes, size and modification time of its source below
  // `want`, and nothing else is there (no temporary files either).
  void ExpectSameTree(const std::string& want, const std::string& got) {
    auto source = Files(want);
    EXPECT_EQ(Files(got), source);
    for (const auto& [rel, content] : source) {
      EXPECT_EQ(ModTime(got + "/" + rel), ModTime(want + "/" + rel)) << rel;
      EXPECT_EQ(std::filesystem::file_size(got + "/" + rel), content.size()) << rel;
    }
    EXPECT_TRUE(std::filesystem::is_directory(got + "/empty folder"));
  }

  void SetUp() override {
    TreeTest::SetUp();
    store_.emplace(DirStoreConfig{.root = Path("store")});
  }

  const Cipher cipher_ = Key().Cipher();
  std::optional<DirStore> store_;
};

TEST_F(RestoreTest, RoundTripBelowADestination) {
  WriteTree();
  const Manifest m = BackUp();
  Restored done = Do(m, {}, Path("dest"));
  ASSERT_FALSE(done.err);
  EXPECT_TRUE(done.result.errors.empty());
  EXPECT_EQ(done.result.files, 7);
  EXPECT_EQ(done.result.bytes, m.bytes);
  ExpectSameTree(Path("src"), Path("dest") + Path("src"));
}

TEST_F(RestoreTest, RoundTripInPlace) {
  WriteTree();
  const Manifest m = BackUp();
  const std::string kept = Path("kept");
  std::filesystem::rename(Path("src"), kept);
  Write("src/large.bin", "damaged since");  // replaced by the snapshot's
  std::vector<Progress> reports;
  Restored done = Restore(Background(), {.store = &*store_,
                                         .cipher = &cipher_,
                                         .manifest = &m,
                                         .on_progress = [&](Progress p) { reports.push_back(p); }});
  ASSERT_FALSE(done.err);
  EXPECT_TRUE(done.result.errors.empty());
  ExpectSameTree(kept, Path("src"));
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports.front(), (Progress{.phase = "restoring", .files = 7, .bytes = m.bytes}));
  EXPECT_EQ(reports.back().done, m.bytes);
}

TEST_F(RestoreTest, ChosenPathsKeepTheirOwnNames) {
  WriteTree();
  const Manifest m = BackUp();
  ASSERT_FALSE(Do(m, {Path("src/names")}, Path("folder")).err);
  EXPECT_EQ(Files(Path("folder")),
            (std::map<std::string, std::string>{{"names/with blanks and ünïcödé — ok.txt", "names"},
                                                {"names/日本語.md", "text"}}));
  ASSERT_FALSE(Do(m, {Path("src/a/b/c/d/e/f/g/deep.txt")}, Path("file")).err);
  EXPECT_EQ(Files(Path("file")), (std::map<std::string, std::string>{{"deep.txt", "deep"}}));
  Restored none = Do(m, {Path("nothing/here")}, Path("none"));
  EXPECT_EQ(none.err->Text(), "nothing in this snapshot matches the chosen paths");
  EXPECT_EQ(Restore(Background(), {}).err->Text(),
            "restore: a store, a key and a snapshot are required");
}

// A chunk that opens but is not what its name says, or that the store lacks, fails its file
// only; nothing of that file is left at its target, not even the temporary file.
TEST_F(RestoreTest, BadChunksFailTheirFileOnly) {
  Write("src/good.txt", "good");
  Write("src/swapped.txt", "swapped");
  Write("src/gone.txt", "gone");
  const Manifest m = BackUp();
  auto chunk_of = [&](std::string_view name) {
    for (const auto& e : m.entries) {
      if (e.path == Path("src/" + std::string(name))) return e.chunks.at(0);
    }
    return std::string();
  };
  const std::string swapped = chunk_of("swapped.txt");
  // Other content sealed under the name: it opens, but hashes to another id.
  ASSERT_TRUE(RemoveFile(store_->ChunkPath(swapped)));
  ASSERT_TRUE(
      store_->PutChunk(Background(), swapped, *cipher_.Seal(base::AsBytes("other"), swapped)));
  ASSERT_TRUE(RemoveFile(store_->ChunkPath(chunk_of("gone.txt"))));

  Restored done = Do(m, {}, Path("dest"));
  ASSERT_FALSE(done.err);
  EXPECT_EQ(done.result.files, 1);
  ASSERT_EQ(done.result.errors.size(), 2u);
  EXPECT_EQ(done.result.errors[0].path, Path("src/gone.txt"));
  EXPECT_EQ(done.result.errors[0].reason, "fetch chunk: not found in the backup store");
  EXPECT_EQ(done.result.errors[1],
            (Skip{Path("src/swapped.txt"), "chunk content does not match its name"}));
  EXPECT_EQ(Files(Path("dest")),
            (std::map<std::string, std::string>{{Path("src/good.txt").substr(1), "good"}}));
}

// Whatever stands at a target path or its temporary name, a link is never followed: the
// restored file replaces the link and the link's target stays as it was.
TEST_F(RestoreTest, LinksAtTargetsAreNotFollowed) {
  Write("src/a.txt", "restored a");
  Write("src/b.txt", "restored b");
  const Manifest m = BackUp();
  Write("outside/victim-a", "untouched a");
  Write("outside/victim-b", "untouched b");
  std::filesystem::remove(Path("src/a.txt"));
  std::filesystem::create_symlink(Path("outside/victim-a"), Path("src/a.txt"));
  std::filesystem::create_symlink(Path("outside/victim-b"), Path("src/b.txt.tnxrestore"));
  Restored done = Do(m, {}, "");
  ASSERT_FALSE(done.err);
  EXPECT_TRUE(done.result.errors.empty());
  EXPECT_FALSE(std::filesystem::is_symlink(Path("src/a.txt")));
  EXPECT_EQ(Read(Path("src/a.txt")), "restored a");
  EXPECT_EQ(Read(Path("src/b.txt")), "restored b");
  EXPECT_FALSE(
      std::filesystem::exists(std::filesystem::symlink_status(Path("src/b.txt.tnxrestore"))));
  EXPECT_EQ(Read(Path("outside/victim-a")), "untouched a");
  EXPECT_EQ(Read(Path("outside/victim-b")), "untouched b");
}

// Entries of a manifest (made by anyone who holds the key) that would land outside the
// target are refused one by one, and nothing is written for them anywhere.
TEST_F(RestoreTest, EscapingPathsAreRefused) {
  const std::string id = cipher_.ID(base::AsBytes("payload"));
  ASSERT_TRUE(store_->PutChunk(Background(), id, *cipher_.Seal(base::AsBytes("payload"), id)));
  Manifest m;
  m.name = "1-abcd";
  m.roots = {Path("data")};
  const std::string escapes[] = {Path("data") + "/../outside/x", Path("data") + "/./y",
                                 Path("data") + "//z", "relative/w", Path("elsewhere/v")};
  for (const auto& p : escapes) m.entries.push_back({.path = p, .size = 7, .chunks = {id}});
  m.entries.push_back({.path = Path("data") + "/fine", .size = 7, .chunks = {id}});

  Restored in_place = Do(m, {}, "");
  ASSERT_FALSE(in_place.err);
  EXPECT_EQ(in_place.result.files, 1);
  ASSERT_EQ(in_place.result.errors.size(), std::size(escapes));
  for (size_t i = 0; i < std::size(escapes); ++i) {
    EXPECT_EQ(in_place.result.errors[i].path, escapes[i]);
    EXPECT_THAT(in_place.result.errors[i].reason, HasSubstr("unsafe path: "));
  }
  auto written = Files(Path(""));
  std::erase_if(written, [](const auto& file) { return file.first.starts_with("store/"); });
  EXPECT_EQ(written, (std::map<std::string, std::string>{{"data/fine", "payload"}}));
}

TEST_F(RestoreTest, StagedFilesWaitForCommit) {
  Write("src/a.txt", "a");
  Write("src/b.txt", "b");
  Write("src/c.txt", "c");
  const Manifest m = BackUp();
  const std::string hold = Path("hold");
  auto stage = [&](const std::string& final_path) {
    return hold + "/" + std::to_string(std::hash<std::string>{}(final_path));
  };
  Restored done = Do(m, {}, Path("dest"), stage);
  ASSERT_FALSE(done.err);
  ASSERT_EQ(done.result.StagedFiles().size(), 3u);
  EXPECT_TRUE(Files(Path("dest")).empty());  // nothing in place before the commit
  const Staged& a = done.result.StagedFiles()[0];
  const Staged& c = done.result.StagedFiles()[2];
  EXPECT_EQ(a.final, Path("dest") + Path("src/a.txt"));
  std::filesystem::remove(c.held);  // taken by the antivirus meanwhile
  done.result.Commit({{a.held, "Trojan:Win32/Test"}});
  EXPECT_EQ(done.result.files, 1);
  EXPECT_EQ(done.result.bytes, 1);
  EXPECT_THAT(done.result.held,
              ElementsAre(Skip{Path("src/a.txt"), "Trojan:Win32/Test"},
                          Skip{Path("src/c.txt"), std::string(kRemovedWhileChecked)}));
  EXPECT_EQ(Files(Path("dest")),
            (std::map<std::string, std::string>{{Path("src/b.txt").substr(1), "b"}}));
  EXPECT_TRUE(Files(hold).empty());
  EXPECT_EQ(base::json::Encode(done.result),
            R"({"files":1,"bytes":1,"held":[{"path":")" + Path("src/a.txt") +
                R"(","reason":"Trojan:Win32/Test"},{"path":")" + Path("src/c.txt") +
                R"(","reason":"removed by the antivirus while it was checked"}]})");

  Restored again = Do(m, {}, Path("dest2"), stage);
  again.result.Discard();
  EXPECT_EQ(again.result.files, 0);
  EXPECT_TRUE(Files(hold).empty());
  EXPECT_TRUE(Files(Path("dest2")).empty());
}

// Cancelled midway, a restore answers with the files done so far and the context's error, and
// leaves no partial file behind.
TEST_F(RestoreTest, CancelledRestoreKeepsWhatIsDone) {
  for (int i = 0; i < 8; ++i) Write("src/f" + std::to_string(i), RandomContent(1000, i));
  const Manifest m = BackUp();
  HookedStore store(Path("store"));
  auto [ctx, cancel] = base::WithCancel(Background());
  int fetched = 0;
  store.before = [&, cancel = cancel](std::string_view op) -> std::optional<base::Error> {
    if (op == "GetChunk" && ++fetched == 3) cancel();
    return std::nullopt;
  };
  Restored done = Restore(ctx, {.store = &store,
                                .cipher = &cipher_,
                                .manifest = &m,
                                .destination = Path("dest"),
                                .workers = 1});
  ASSERT_TRUE(done.err);
  EXPECT_TRUE(base::Is(*done.err, base::ErrCanceled));
  // The third file's one chunk was fetched before the end: it is whole, and the last done.
  EXPECT_EQ(done.result.files, 3);
  EXPECT_EQ(Files(Path("dest")).size(), 3u);
}

}  // namespace
}  // namespace tarn::backup
