#include "internal/backup/parent_files.h"

#include <gtest/gtest.h>

namespace tarn::backup {
namespace {

Digest Id(uint8_t b) {
  Digest d{};
  d.fill(b);
  return d;
}

Entry FileEntry(std::string path, int64_t size, ChunkList chunks = {}, uint8_t look = kLookPlain) {
  return {.path = std::move(path), .size = size, .mod_time = size * 10, .chunks = chunks,
          .look = look};
}

// Every question a run asks of its parent's files, with the key rules of both path forms: a
// path rooted at '/' keeps its case, a Windows path does not, trailing separators never count,
// the separator between folder and name does, folders are not files, and of two entries with
// one key the later is the one kept.
TEST(ParentFiles, FindsEachFileByItsKey) {
  const std::vector<Entry> entries = {
      {.path = "/home/ann", .dir = true},
      FileEntry("/home/ann/a.txt", 1, {Id(1)}),
      FileEntry("/home/ann/A.txt", 2, {Id(2), Id(3), Id(4)}, kLookScrambled),
      FileEntry("/home/ann/empty", 3),
      FileEntry("C:\\Users\\Ann\\Report.DOCX", 4, {Id(5)}),
      FileEntry("/home/ann/twice", 5, {Id(6)}),
      FileEntry("/home/ann/twice/", 6, {Id(7), Id(8)}),
      FileEntry("/srv/", 7),
  };
  const ParentFiles parent(entries);
  EXPECT_EQ(parent.Positions(), 6u);

  struct Case {
    std::string ask;
    std::string key;  // "" for none
    int64_t size = 0;
    uint32_t entry = 0;  // the position of the entry it was made of
    uint8_t look = kLookPlain;
  };
  const std::vector<Case> cases = {
      {"/home/ann/a.txt", "/home/ann/a.txt", 1, 1},
      {"/home/ann/A.txt", "/home/ann/A.txt", 2, 2, kLookScrambled},
      {"/home/ann/a.txt/", "/home/ann/a.txt", 1, 1},
      {"/home/ann/empty", "/home/ann/empty", 3, 3},
      {"c:\\users\\ann\\report.docx", "c:\\users\\ann\\report.docx", 4, 4},
      {"C:\\USERS\\ANN\\REPORT.DOCX\\", "c:\\users\\ann\\report.docx", 4, 4},
      {"C:\\Users\\Ann/Report.DOCX", ""},
      {"/home/ann/twice", "/home/ann/twice", 6, 6},
      {"/srv", "/srv", 7, 7},
      {"/", ""},
      {"/home/ann/", ""},
      {"/home/ann", ""},
      {"/home/ann/a.TXT", ""},
      {"/home/ann/b.txt", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    const uint32_t pos = parent.FindPath(c.ask);
    if (c.key.empty()) {
      EXPECT_EQ(pos, ParentFiles::kNone) << c.ask;
      continue;
    }
    ASSERT_NE(pos, ParentFiles::kNone) << c.ask;
    ASSERT_LT(pos, parent.Positions());
    const ParentFiles::File f = parent.At(pos);
    EXPECT_EQ(f.Key(), c.key) << c.ask;
    EXPECT_EQ(f.size, c.size) << c.ask;
    EXPECT_EQ(f.mod_time, c.size * 10) << c.ask;
    EXPECT_EQ(f.entry, c.entry) << c.ask;
    EXPECT_FALSE(f.lost) << c.ask;
    EXPECT_EQ(f.look, c.look) << c.ask;
  }
}

// A file marked as having lost a chunk is known as such by every form of its key; a name no
// record can hold is left out (the run reads that file again) without moving the others.
TEST(ParentFiles, MarksLostFilesAndLeavesOutWhatARecordCannotHold) {
  ParentFiles parent;
  parent.Add(FileEntry("/a/one", 1), 0);
  parent.Add(FileEntry("/a/" + std::string(70000, 'n'), 2), 1);
  parent.Add(FileEntry("/a/two", 3), 2);
  parent.Seal();
  ASSERT_EQ(parent.Positions(), 2u);
  parent.MarkLost("/a/two/", 2);
  parent.MarkLost("/a/none", 3);
  EXPECT_FALSE(parent.At(parent.FindPath("/a/one")).lost);
  const ParentFiles::File two = parent.At(parent.FindPath("/a/two"));
  EXPECT_TRUE(two.lost);
  EXPECT_EQ(two.entry, 2u);
  EXPECT_EQ(two.size, 3);
}

// Many files fill the table to its limit and every one is still found where it was put.
TEST(ParentFiles, KeepsEveryFileOfALargeParent) {
  std::vector<Entry> entries;
  for (int i = 0; i < 5000; ++i) {
    entries.push_back(FileEntry("/d" + std::to_string(i % 37) + "/f" + std::to_string(i), i,
                                {Id(static_cast<uint8_t>(i))}));
  }
  const ParentFiles parent(entries);
  ASSERT_EQ(parent.Positions(), entries.size());
  std::vector<bool> met(parent.Positions());
  for (const Entry& e : entries) {
    const uint32_t pos = parent.FindPath(e.path);
    ASSERT_NE(pos, ParentFiles::kNone) << e.path;
    EXPECT_FALSE(met[pos]) << e.path;
    met[pos] = true;
    EXPECT_EQ(parent.At(pos).Key(), e.path);
    EXPECT_EQ(parent.At(pos).size, e.size);
  }
  EXPECT_EQ(ParentFiles().FindPath("/d0/f0"), ParentFiles::kNone);
}

}  // namespace
}  // namespace tarn::backup
