#include "internal/backup/restore.h"

#include <gmock/gmock.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "internal/backup/dir_store.h"
#include "internal/backup/files.h"
#include "internal/backup/run.h"
#include "internal/backup/store_test.h"
#include "internal/backup/tree_test.h"
#include "internal/platform/account.h"
#include "internal/platform/act_as.h"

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
    Write("src/large.bin", SeededRandomBytes(20 << 20, 1), 1'650'000'000'000'000'001);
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

  // Every folder and file below `got` is one below `want` and the other way round; files have
  // the same bytes and modification time, both the same permission bits.
  static void ExpectExactTree(const std::string& want, const std::string& got) {
    EXPECT_EQ(Listing(got), Listing(want));
    EXPECT_EQ(Files(got), Files(want));
    for (const auto& [rel, content] : Files(want)) {
      EXPECT_EQ(ModTime(got + "/" + rel), ModTime(want + "/" + rel)) << rel;
    }
  }

  // Every entry below the folder by its relative path, with its type and permission bits.
  static std::map<std::string, unsigned> Listing(const std::string& dir) {
    std::map<std::string, unsigned> out;
    if (!std::filesystem::exists(dir)) return out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
      struct stat st {};
      ::lstat(e.path().c_str(), &st);
      out[std::filesystem::relative(e.path(), dir).string()] = st.st_mode & (S_IFMT | 07777);
    }
    return out;
  }

  // Removes the tree, opening its closed folders first.
  static void RemoveAll(const std::string& dir) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      if (it->is_directory() && !it->is_symlink()) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add);
      }
    }
    std::filesystem::remove_all(dir, ec);
  }

  static struct stat Stat(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
  }

  void SetUp() override {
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
      if (e.path == Path("src/" + std::string(name))) return e.chunks.Hex().at(0);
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
  const Digest raw = *ParseChunkID(id);
  for (const auto& p : escapes) m.entries.push_back({.path = p, .size = 7, .chunks = {raw}});
  m.entries.push_back({.path = Path("data") + "/fine", .size = 7, .chunks = {raw}});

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

// Odd trees backed up by a real run and restored, below a destination and in place: every
// name comes back with its exact bytes, every file with its content and time, every file and
// folder with its permission bits; nothing else is left, no temporary file either.
TEST_F(RestoreTest, OddTreesComeBackExactly) {
  struct Case {
    std::string what;
    std::function<void()> make;
  } cases[] = {
      {"names up to the limit",
       [&] {
         Write("src/" + std::string(244, 'a'), "244");
         Write("src/" + std::string(245, 'b'), "245");
         Write("src/" + std::string(255, 'c'), "255");
         Write("src/" + std::string(254, 'c') + "d", "254 and one");  // the same shortened name
         Write("src/" + std::string(255, 'e') + "/" + std::string(255, 'f'), "deep");
       }},
      {"backslashes",
       [&] {
         Write("src/back\\slash.txt", "one file");
         Write("src/back/slash.txt", "a folder and a file");
         Write("src/\\\\/\\x41", "escapes as names");
       }},
      {"bytes that are not UTF-8",
       [&] {
         Write("src/x\xff.bin", "ff");
         Write("src/x\xfe.bin", "fe");
         Write("src/x\xef\xbf\xbd.bin", "the replacement character itself");
         Write("src/\xc3(\xa0/in.txt", "in a folder");
       }},
      {"modes",
       [&] {
         Write("src/private.txt", "600");
         Write("src/read-only.txt", "400");
         Write("src/script.sh", "755");
         if (::geteuid() == 0) Write("src/none.txt", "000");  // others could not back it up
         Write("src/closed/inside.txt", "in a closed folder");
         Write("src/private folder/secret.txt", "700");
         Write("src/group/shared.txt", "660");
         ::chmod(Path("src/private.txt").c_str(), 0600);
         ::chmod(Path("src/read-only.txt").c_str(), 0400);
         ::chmod(Path("src/script.sh").c_str(), 0755);
         ::chmod(Path("src/none.txt").c_str(), 0);  // none there: nothing happens
         ::chmod(Path("src/group/shared.txt").c_str(), 0660);
         ::chmod(Path("src/closed").c_str(), 0500);
         ::chmod(Path("src/private folder").c_str(), 0700);
         ::chmod(Path("src/group").c_str(), 0770);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* dir : {"src", "dest", "kept"}) RemoveAll(Path(dir));
    c.make();
    const Manifest m = BackUp();
    EXPECT_TRUE(m.skips.empty());
    Restored below = Do(m, {Path("src")}, Path("dest"));
    ASSERT_FALSE(below.err);
    EXPECT_THAT(below.result.errors, testing::IsEmpty());
    ExpectExactTree(Path("src"), Path("dest/src"));

    std::filesystem::rename(Path("src"), Path("kept"));
    Restored in_place = Do(m, {}, "");
    ASSERT_FALSE(in_place.err);
    EXPECT_THAT(in_place.result.errors, testing::IsEmpty());
    ExpectExactTree(Path("kept"), Path("src"));
  }
  for (const char* dir : {"src", "dest", "kept"}) RemoveAll(Path(dir));
}

// In place the administrator's restore gives every file and folder its recorded owner; below
// a destination they belong to whoever restores.
TEST_F(RestoreTest, OwnersInPlaceOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files away needs the administrator";
  Write("src/ann/notes.txt", "ann's");
  ASSERT_EQ(::chown(Path("src/ann").c_str(), 4321, 4322), 0);
  ASSERT_EQ(::chown(Path("src/ann/notes.txt").c_str(), 4321, 4322), 0);
  const Manifest m = BackUp();
  ASSERT_FALSE(Do(m, {}, Path("dest")).err);
  EXPECT_EQ(Stat(Path("dest") + Path("src/ann/notes.txt")).st_uid, 0u);
  EXPECT_EQ(Stat(Path("dest") + Path("src/ann")).st_uid, 0u);

  std::filesystem::remove_all(Path("src/ann"));
  ASSERT_FALSE(Do(m, {}, "").err);
  for (const char* rel : {"src/ann", "src/ann/notes.txt"}) {
    const struct stat st = Stat(Path(rel));
    EXPECT_EQ(st.st_uid, 4321u) << rel;
    EXPECT_EQ(st.st_gid, 4322u) << rel;
  }
}

// An account that restores on its own behalf gets only what it could read where the backup
// was made: its own files, those its group or anyone may read, each below folders it could
// pass through, up to "/", and in folders it could list (a name in a folder it could only pass
// through was never its to find); an entry without recorded bits is not given, nor anything of
// a snapshot that did not record what lay above its folders. The rest is listed as refused.
TEST_F(RestoreTest, AReaderGetsOnlyWhatItCouldRead) {
  Write("src/open.txt", "o");
  Write("src/own.txt", "a");
  Write("src/group.txt", "g");
  Write("src/closed/secret.txt", "s");
  Write("src/closed/open-inside.txt", "i");
  Write("src/old.txt", "x");
  Write("src/pass/known.txt", "k");
  const Manifest backed_up = BackUp();
  constexpr uint32_t kRoot = 0, kAnn = 4321, kStaff = 50;
  struct Bits {
    const char* rel;
    uint32_t mode, user, group;
  } bits[] = {{"src", 0755, kRoot, kRoot},         {"src/open.txt", 0644, kRoot, kRoot},
              {"src/own.txt", 0600, kAnn, kRoot},  {"src/group.txt", 0640, kRoot, kStaff},
              {"src/closed", 0700, kRoot, kRoot},  {"src/closed/secret.txt", 0600, kRoot, kRoot},
              {"src/closed/open-inside.txt", 0644, kRoot, kRoot}, {"src/old.txt", 0, 0, 0},
              {"src/pass", 0711, kRoot, kRoot},   {"src/pass/known.txt", 0644, kRoot, kRoot}};
  // What lies above the backed-up folder: open to all, closed but to root (the folder itself
  // is open: the backup of /srv/x/open inside /srv/x at 0700), open to a group, or not known.
  enum class Up { kOpen, kRootOnly, kStaffOnly, kUnknown };
  auto manifest = [&](Up up) {
    Manifest m = backed_up;
    for (Entry& e : m.entries) {
      for (const Bits& b : bits) {
        if (e.path != Path(b.rel)) continue;
        e.mode = b.mode == 0 ? 0 : (e.dir ? S_IFDIR : S_IFREG) | b.mode;
        e.user = b.user;
        e.group = b.group;
      }
    }
    EXPECT_EQ(m.above.size(), 1u);
    if (up == Up::kUnknown) m.above.clear();
    for (Above& a : m.above) {
      for (Entry& f : a.folders) f = {.path = f.path, .mode = S_IFDIR | 0755, .dir = true};
      Entry& last = a.folders.back();
      if (up == Up::kRootOnly) last.mode = S_IFDIR | 0700;
      if (up == Up::kStaffOnly) last = {.path = last.path, .mode = S_IFDIR | 0750,
                                        .group = kStaff, .dir = true};
    }
    return m;
  };
  const Reader ann{.user = kAnn, .groups = {100}}, ann_in_staff{.user = kAnn, .groups = {kStaff}};
  struct Case {
    const char* what;
    Up up;
    Reader reader;
    std::vector<std::string> restored;
  } cases[] = {
      {"ann", Up::kOpen, ann, {"open.txt", "own.txt"}},
      {"ann in staff", Up::kOpen, ann_in_staff, {"group.txt", "open.txt", "own.txt"}},
      {"another device's", Up::kOpen, {}, {"open.txt"}},
      {"below a root-only folder", Up::kRootOnly, ann_in_staff, {}},
      {"below a folder of staff's, outside it", Up::kStaffOnly, ann, {}},
      {"below a folder of staff's, in it", Up::kStaffOnly, ann_in_staff,
       {"group.txt", "open.txt", "own.txt"}},
      {"an older snapshot", Up::kUnknown, ann_in_staff, {}},
  };
  for (const auto& c : cases) {
    RemoveAll(Path("dest"));
    const Manifest m = manifest(c.up);
    const Restored r = Restore(Background(), {.store = &*store_,
                                              .cipher = &cipher_,
                                              .manifest = &m,
                                              .destination = Path("dest"),
                                              .reader = c.reader});
    ASSERT_FALSE(r.err) << c.what;
    std::vector<std::string> got;
    for (const auto& [rel, _] : Files(Path("dest") + Path("src"))) got.push_back(rel);
    EXPECT_EQ(got, c.restored) << c.what;
    EXPECT_EQ(r.result.files, static_cast<int64_t>(c.restored.size())) << c.what;
    EXPECT_EQ(r.result.errors.size(), 7 - c.restored.size()) << c.what;
    for (const Skip& e : r.result.errors) EXPECT_EQ(e.reason, kNotYours) << c.what << e.path;
  }
}

// A backed-up folder's path is known to every reader, so reaching it takes only passing
// through the folders above it, even where they are the snapshot's own folders (a backed-up
// folder inside another); what a folder holds takes listing it.
TEST(ReadAccessTest, AFolderOnlyPassedThroughHidesWhatItHoldsButNotARootBelowIt) {
  auto folder = [](std::string path, uint32_t bits) {
    return Entry{.path = std::move(path), .mode = S_IFDIR | bits, .dir = true};
  };
  auto file = [](std::string path) {
    return Entry{.path = std::move(path), .size = 1, .mode = S_IFREG | 0644};
  };
  Manifest m;
  m.roots = {"/h/a", "/h/a/pub"};
  m.entries = {folder("/h/a", 0711),     file("/h/a/name-to-find"), folder("/h/a/pub", 0755),
               file("/h/a/pub/index"),   folder("/h/a/pub/in", 0711), file("/h/a/pub/in/deep")};
  for (const std::string& root : m.roots) {
    m.above.push_back({.root = root, .folders = {folder("/", 0755), folder("/h", 0711)}});
  }
  const ReadAccess access(m, Reader{.user = 4321, .groups = {100}});
  struct Case {
    const char* path;
    bool readable;
  } cases[] = {
      {"/h/a", false},          {"/h/a/name-to-find", false}, {"/h/a/pub", true},
      {"/h/a/pub/index", true}, {"/h/a/pub/in", false},       {"/h/a/pub/in/deep", false},
  };
  for (const auto& c : cases) {
    const auto e = std::find_if(m.entries.begin(), m.entries.end(),
                                [&](const Entry& x) { return x.path == c.path; });
    ASSERT_NE(e, m.entries.end()) << c.path;
    EXPECT_EQ(access.Readable(*e), c.readable) << c.path;
  }
}

// Names of one file come back as one file, below a destination and in place; other files
// with the same content stay files of their own.
TEST_F(RestoreTest, HardLinksComeBackAsOneFile) {
  Write("src/a/one.txt", "shared content");
  Write("src/other.txt", "shared content");
  std::filesystem::create_directories(Path("src/b"));
  std::filesystem::create_hard_link(Path("src/a/one.txt"), Path("src/b/two.txt"));
  std::filesystem::create_hard_link(Path("src/a/one.txt"), Path("src/three.txt"));
  const Manifest m = BackUp();
  auto inode = [](const std::string& p) { return Stat(p).st_ino; };
  for (const std::string& dest : {Path("dest"), std::string()}) {
    if (dest.empty()) std::filesystem::remove_all(Path("src"));
    const Restored r = Do(m, {}, dest);
    ASSERT_FALSE(r.err) << r.err->Text();
    EXPECT_TRUE(r.result.errors.empty());
    EXPECT_EQ(r.result.files, 4);
    const std::string at = dest + Path("src");
    EXPECT_EQ(inode(at + "/b/two.txt"), inode(at + "/a/one.txt")) << dest;
    EXPECT_EQ(inode(at + "/three.txt"), inode(at + "/a/one.txt")) << dest;
    EXPECT_NE(inode(at + "/other.txt"), inode(at + "/a/one.txt")) << dest;
    EXPECT_EQ(Stat(at + "/a/one.txt").st_nlink, 3u) << dest;
    EXPECT_EQ(Files(at).size(), 4u) << dest;  // and no temporary file
  }
}

// A first name that stands for another file by the time a later name is linked to it (the
// user, or another account, put a file there meanwhile): the later name gets the snapshot's
// content as a file of its own, and the file put there is not touched.
TEST_F(RestoreTest, ALaterNameIsACopyWhenTheFirstNameWasSwapped) {
  Write("src/a.txt", "shared content");
  Write("src/b.txt", "between the names");
  std::filesystem::create_hard_link(Path("src/a.txt"), Path("src/c.txt"));
  const Manifest m = BackUp();
  const std::string at = Path("dest") + Path("src");
  HookedStore store(Path("store"));
  int fetched = 0;
  // One worker restores a, b and c in turn: b's fetch falls between a's write and c's link.
  store.before = [&](std::string_view op) -> std::optional<base::Error> {
    if (op != "GetChunk" || ++fetched != 2) return std::nullopt;
    Write("swapped-in", "another file");
    std::filesystem::rename(Path("swapped-in"), at + "/a.txt");
    return std::nullopt;
  };
  const Restored r = Restore(Background(), {.store = &store,
                                            .cipher = &cipher_,
                                            .manifest = &m,
                                            .destination = Path("dest"),
                                            .workers = 1});
  ASSERT_FALSE(r.err) << r.err->Text();
  EXPECT_TRUE(r.result.errors.empty());
  EXPECT_EQ(r.result.files, 3);
  EXPECT_EQ(Files(at), (std::map<std::string, std::string>{{"a.txt", "another file"},
                                                           {"b.txt", "between the names"},
                                                           {"c.txt", "shared content"}}));
  EXPECT_EQ(Stat(at + "/a.txt").st_nlink, 1u);
  EXPECT_EQ(Stat(at + "/c.txt").st_nlink, 1u);
}

// Names of one file that the plan lists far apart, so that different tasks restore them (a
// task takes a run of a few hundred files), still come back as one file.
TEST_F(RestoreTest, NamesOfOneFileFarApartComeBackAsOneFile) {
  Write("src/a/first.txt", "shared content");
  for (int i = 0; i < 600; ++i) Write("src/b/" + std::to_string(i) + ".txt", std::to_string(i));
  std::filesystem::create_directories(Path("src/c"));
  std::filesystem::create_hard_link(Path("src/a/first.txt"), Path("src/c/last.txt"));
  const Manifest m = BackUp();
  const Restored r = Do(m, {}, Path("dest"));
  ASSERT_FALSE(r.err) << r.err->Text();
  EXPECT_TRUE(r.result.errors.empty());
  EXPECT_EQ(r.result.files, 602);
  const std::string at = Path("dest") + Path("src");
  EXPECT_EQ(Stat(at + "/c/last.txt").st_ino, Stat(at + "/a/first.txt").st_ino);
  EXPECT_EQ(Files(at), Files(Path("src")));
}

// Runs of zeros come back as holes: a large sparse file takes no more room than it did,
// whether it ends in data or in a hole.
TEST_F(RestoreTest, SparseFilesComeBackSparse) {
  struct Case {
    const char* name;
    bool ends_in_data;
  } cases[] = {{"ends-in-data.img", true}, {"ends-in-a-hole.img", false}};
  std::filesystem::create_directories(Path("src"));
  for (const Case& c : cases) {
    std::ofstream f(Path("src/") + c.name, std::ios::binary);
    f.seekp(16 << 20);
    f << "middle";
    if (c.ends_in_data) {
      f.seekp((32 << 20) - 1);
      f << 'e';
    }
    f.close();
    if (!c.ends_in_data) std::filesystem::resize_file(Path("src/") + c.name, size_t{32} << 20);
  }
  const Manifest m = BackUp();
  ASSERT_FALSE(Do(m, {}, Path("dest")).err);
  EXPECT_EQ(Files(Path("dest") + Path("src")), Files(Path("src")));
  for (const Case& c : cases) {
    const std::string back = Path("dest") + Path("src/") + c.name;
    EXPECT_EQ(std::filesystem::file_size(back), size_t{32} << 20) << c.name;
    EXPECT_LT(Stat(back).st_blocks * 512, 1 << 20) << c.name;
  }
}

// A symbolic link planted inside the destination, or in place inside a backed-up folder, is
// never followed: the paths through it fail with the reason, the others are restored, and
// nothing is written where the link leads. The same holds when staged files are put in place.
TEST_F(RestoreTest, LinksInsideTheTargetAreNeverFollowed) {
  Write("src/docs/a.txt", "a");
  Write("src/docs/sub/b.txt", "b");
  Write("src/other.txt", "other");
  const Manifest m = BackUp();
  auto plant = [&](const std::string& link) {
    std::filesystem::create_directories(Path("outside"));
    std::filesystem::create_directories(std::filesystem::path(link).parent_path());
    std::filesystem::create_directory_symlink(Path("outside"), link);
  };
  struct Case {
    std::string what;
    std::string dest;
    std::string link;
    std::string restored;  // where other.txt lands
    bool staged = false;
  } cases[] = {
      {"in the destination", Path("dest"), Path("dest/src/docs"), Path("dest/src/other.txt")},
      {"higher up", Path("dest"), Path("dest/src"), ""},
      {"in place", "", Path("src/docs"), Path("src/other.txt")},
      {"staged", Path("dest"), Path("dest/src/docs"), Path("dest/src/other.txt"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(Path("dest"));
    std::filesystem::remove_all(Path("outside"));
    std::filesystem::remove_all(Path("src/docs"));
    StageFn stage;
    if (c.staged) {
      stage = [&](const std::string& f) {
        return Path("dest/hold") + f.substr(Path("dest").size());
      };
    } else {
      plant(c.link);
    }
    Restored done = Do(m, {Path("src")}, c.dest, stage);
    ASSERT_FALSE(done.err);
    if (c.staged) {
      plant(c.link);
      done.result.Commit({});
    }
    std::vector<std::string> failed;
    for (const Skip& e : done.result.errors) {
      failed.push_back(e.path);
      EXPECT_THAT(e.reason, HasSubstr("a symbolic link is in the way")) << e.path;
    }
    if (c.restored.empty()) {
      EXPECT_EQ(failed.size(), 3u);
    } else {
      EXPECT_THAT(failed, ElementsAre(Path("src/docs/a.txt"), Path("src/docs/sub/b.txt")));
      EXPECT_EQ(Read(c.restored), "other");
    }
    EXPECT_TRUE(std::filesystem::is_empty(Path("outside")));
    EXPECT_TRUE(std::filesystem::is_symlink(c.link));
  }
}

// A backed-up home that its owner's own link leads to (a root the walk follows) comes back in
// place: the administrator's restore follows a link of the folder's recorded owner where it
// leads to a folder of that owner's, and a restore that acts as the owner follows the owner's
// links. A link of another account's, or the owner's leading to a folder not the owner's, is
// not followed, and nothing is written where it leads.
TEST_F(RestoreTest, AHomeReachedThroughItsOwnersLinkComesBackInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders and links to accounts";
  const platform::Account ann = platform::FindAccount("nobody").value();
  constexpr uid_t kThird = 4321;
  ASSERT_EQ(::chmod(root_.Path().c_str(), 0755), 0);  // the account reaches its home
  Write("data/ann/notes.txt", "ann's");
  for (const char* rel : {"data/ann", "data/ann/notes.txt"}) {
    ASSERT_EQ(::chown(Path(rel).c_str(), ann.id, ann.group), 0);
  }
  std::filesystem::create_directories(Path("data/elsewhere"));
  std::filesystem::create_directories(Path("home"));
  auto link_home = [&](const std::string& to, uid_t owner) {
    std::filesystem::remove(Path("home/ann"));
    std::filesystem::create_directory_symlink(to, Path("home/ann"));
    ASSERT_EQ(::lchown(Path("home/ann").c_str(), owner, owner), 0);
  };
  link_home(Path("data/ann"), ann.id);
  auto m = backup::Run(Background(),
                       {.store = &*store_, .cipher = &cipher_, .roots = {Path("home/ann")}});
  ASSERT_TRUE(m) << m.error().Text();
  // The store as the account may read it, for the restore that acts as it.
  for (const auto& e : std::filesystem::recursive_directory_iterator(Path("store"))) {
    ASSERT_EQ(::lchown(e.path().c_str(), ann.id, ann.group), 0);
  }
  ASSERT_EQ(::chown(Path("store").c_str(), ann.id, ann.group), 0);

  struct Case {
    const char* what;
    std::string target;
    uid_t link_owner;
    bool as_ann;
    bool restored;
  } cases[] = {
      {"the administrator, through the owner's link", Path("data/ann"), ann.id, false, true},
      {"the owner", Path("data/ann"), ann.id, true, true},
      {"through another account's link", Path("data/ann"), kThird, false, false},
      {"through the owner's link to a folder not the owner's", Path("data/elsewhere"), ann.id,
       false, false},
      // Nothing is made where the link leads before it is judged.
      {"through the owner's link to folders not there", Path("data/elsewhere/made/deeper"),
       ann.id, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(Path("data/ann/notes.txt"));
    link_home(c.target, c.link_owner);
    Restored done;
    {
      std::optional<platform::ActAs> as;
      if (c.as_ann) as.emplace(platform::ActAs::Enter(ann).value());
      done = Do(*m, {}, "");
    }
    ASSERT_FALSE(done.err);
    if (c.restored) {
      EXPECT_TRUE(done.result.errors.empty()) << done.result.errors[0].reason;
      EXPECT_EQ(Read(Path("data/ann/notes.txt")), "ann's");
      EXPECT_EQ(Stat(Path("data/ann/notes.txt")).st_uid, ann.id);
    } else {
      ASSERT_EQ(done.result.errors.size(), 1u);
      EXPECT_THAT(done.result.errors[0].reason, HasSubstr("a symbolic link is in the way"));
      EXPECT_FALSE(std::filesystem::exists(Path("data/ann/notes.txt")));
    }
    EXPECT_TRUE(std::filesystem::is_empty(Path("data/elsewhere")));
  }
}

// Cancelled midway, a restore answers with the files done so far and the context's error, and
// leaves no partial file behind; nor does it go on to write the files that need no chunk.
TEST_F(RestoreTest, CancelledRestoreKeepsWhatIsDone) {
  for (int i = 0; i < 8; ++i) Write("src/f" + std::to_string(i), SeededRandomBytes(1000, i));
  for (int i = 0; i < 4; ++i) Write("src/g" + std::to_string(i), "");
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
