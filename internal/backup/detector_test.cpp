/*
 * Checks the detector's verdicts on small made-up backups, along with the pure functions it judges
 * bytes and names by. The verdict tests fill a Scenario with the previous snapshot's entries and
 * the files of the new run; its Verdict feeds these to a fresh detector, as a run would, and
 * returns the alert. Most cases come in pairs, one just strong enough to raise an alert and one
 * just too weak, so a changed threshold shows up here. Reasons are compared as whole sentences, so
 * rewording one for the user means changing it here too.
 */
#include "internal/backup/detector.h"

#include <gtest/gtest.h>

#include <random>

#include "internal/backup/paths.h"
#include "internal/base/seeded_random_test.h"

namespace tarn::backup {
namespace {

using base::Bytes;
using base::testing::SeededRandomBytes;

// Overwrites the start of the data and keeps its length, so the data must be at least as long as
// the prefix. A prefix with zero bytes has to come with an explicit length, or the string_view
// would end at the first zero. Some prefixes are split into two literals because a hex escape
// would otherwise swallow a following digit such as the 7 of "7zXZ" or the f of "ftyp".
Bytes WithPrefix(std::string_view prefix, Bytes data) {
  std::copy(prefix.begin(), prefix.end(), data.begin());
  return data;
}

TEST(Detector, Scrambled) {
  Bytes every_value;
  // 256 values, 4 times each, make 1024 bytes: exactly the smallest size that can count as
  // scrambled, with a perfectly even spread.
  for (int i = 0; i < 256; ++i) every_value.insert(every_value.end(), 4, static_cast<uint8_t>(i));
  struct Case {
    const char* what;
    Bytes data;
    bool want;
  } cases[] = {
      {"short", SeededRandomBytes(1023, 1), false},
      {"every value four times", every_value, true},
      {"random 64 KiB", SeededRandomBytes(65536, 2), true},
      {"random 1 MiB", SeededRandomBytes(1 << 20, 3), true},
      {"zeros", Bytes(65536, 0), false},
      {"text", Bytes(4096, 'a'), false},
      {"zip", WithPrefix("PK\x03\x04", SeededRandomBytes(65536, 4)), false},
      {"sealed blob", WithPrefix("TB1", SeededRandomBytes(100000, 5)), false},
      {"mp4",
       WithPrefix(std::string_view("\0\0\0\x20"
                                   "ftyp",
                                   8),
                  SeededRandomBytes(4096, 6)),
       false},
      {"xz",
       WithPrefix(std::string_view("\xFD"
                                   "7zXZ\0",
                                   6),
                  SeededRandomBytes(4096, 7)),
       false},
      // Compressed logs: a zlib stream, an lzma file (dictionary 8 MiB, size unknown).
      {"zlib", WithPrefix("\x78\x9C", SeededRandomBytes(65536, 8)), false},
      {"lzma",
       WithPrefix(std::string_view("\x5D\x00\x00\x80\x00\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 13),
                  SeededRandomBytes(65536, 9)),
       false},
      {"not quite zlib", WithPrefix("\x78\x9D", SeededRandomBytes(65536, 10)), true},
      {"not quite lzma", WithPrefix("\x5D\x01\x02\x03", SeededRandomBytes(65536, 11)), true},
  };
  for (const auto& c : cases) EXPECT_EQ(Scrambled(c.data), c.want) << c.what;
  // Each value has a share of 1/256, and log2(256) is 8, the highest entropy a byte can have.
  EXPECT_DOUBLE_EQ(Entropy(every_value), 8.0);
  // Empty input has a defined result; a division by its length would give NaN and fail here.
  EXPECT_DOUBLE_EQ(Entropy({}), 0.0);
}

TEST(Detector, NoteNames) {
  struct Case {
    const char* name;
    bool want;
  } cases[] = {
      {"README.txt", false},           {"Read Me Now.txt", true},
      {"a.b.howtodecrypt.exe", false}, {"HOW_TO_DECRYPT", true},
      {"How-To-Decrypt.HTML", true},   {"decrypt.txt", false},
      {"restore_files.md", true},      {"!!!RECOVER-FILES!!!.url", true},
  };
  for (const auto& c : cases) EXPECT_EQ(NoteName(c.name), c.want) << c.name;
  // Capitals are lowered and spaces, underscores and punctuation dropped, while digits stay.
  EXPECT_EQ(Squash("Read Me_Now! 2"), "readmenow2");
  // Only the last extension counts, lowered and without its dot.
  EXPECT_EQ(ExtOf("C:\\Docs\\Report.DOCX.Locked"), "locked");
  EXPECT_EQ(ExtOf("C:\\Docs\\Makefile"), "");
  EXPECT_EQ(Count(1, "file", "files"), "1 file");
  // Zero takes the plural; only 1 takes the singular.
  EXPECT_EQ(Count(0, "file", "files"), "0 files");
}

// A previous snapshot and a run over it, in walk order.
struct Scenario {
  std::vector<Entry> parent_entries;
  // When false, the detector gets a null parent, whatever parent_entries holds.
  bool has_parent = true;
  struct File {
    std::string path;
    bool read = true;
    uint8_t look = kLookPlain;
  };
  // Told to the detector in this order. An entry given by its path alone counts as read and plain,
  // which is how the tests write a harmless new file.
  std::vector<File> files;

  void AddParent(const std::string& path, uint8_t look = kLookPlain) {
    parent_entries.push_back({.path = path, .size = 100, .mod_time = 1, .look = look});
  }

  // Builds the parent and the detector anew on each call, so a test can alter the scenario and ask
  // again without marks left from the first verdict. The parent is declared before the detector
  // because the detector keeps a pointer to it.
  std::optional<Alert> Verdict() const {
    const ParentFiles parent(parent_entries);
    Detector d = NewDetector(has_parent ? &parent : nullptr);
    for (const auto& f : files) d.File(f.path, f.read, f.look);
    return d.Verdict();
  }
};

std::string Folder(int i) { return "C:\\Users\\ann\\Folder" + std::to_string(i); }

TEST(Detector, RansomNotesOnAFirstBackup) {
  Scenario s;
  s.has_parent = false;
  for (int i = 0; i < 3; ++i) s.files.push_back({Folder(i) + "\\HOW_TO_DECRYPT.txt"});
  s.files.push_back({"C:\\Users\\ann\\README.txt"});
  auto alert = s.Verdict();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->level, "ransomware");
  EXPECT_EQ(alert->reasons, std::vector<std::string>{
                                "3 new files have a ransom note's name (HOW_TO_DECRYPT.txt)."});
  EXPECT_EQ(alert->notes, 3);
  EXPECT_EQ(alert->examples.size(), 3u);

  // The first pop takes README.txt off, the second the note in Folder2.
  s.files.pop_back();
  s.files.pop_back();  // notes in two folders only
  EXPECT_FALSE(s.Verdict());
}

TEST(Detector, ReadableFilesNowScrambled) {
  // `plain` files of the previous snapshot are read again; `scrambled` of them now look
  // encrypted.
  auto run_scenario = [](int changed, int scrambled) {
    Scenario s;
    for (int i = 0; i < changed; ++i) {
      // Five folders share the files; the number in the name keeps each path distinct.
      const std::string path = Folder(i % 5) + "\\doc" + std::to_string(i) + ".docx";
      s.AddParent(path);
      s.files.push_back({path, true, i < scrambled ? kLookScrambled : kLookPlain});
    }
    return s.Verdict();
  };
  auto alert = run_scenario(20, 20);
  ASSERT_TRUE(alert);
  ASSERT_FALSE(alert->reasons.empty());
  EXPECT_EQ(alert->reasons[0],
            "20 files that were readable in the last backup are now scrambled, as encrypted "
            "files are.");
  EXPECT_EQ(alert->scrambled, 20);
  // The examples stop at 12, though 20 files are scrambled.
  EXPECT_EQ(alert->examples.size(), 12u);
  // 19 of 20 is a share of 95 percent, yet too few files: the count matters as well as the share.
  EXPECT_FALSE(run_scenario(20, 19));
  // Enough files, but 20 of 70 is only about 0.29 of those read again.
  EXPECT_FALSE(run_scenario(70, 20));
  EXPECT_TRUE(run_scenario(66, 20));  // 20 is at least 0.3 of 66
}

TEST(Detector, ScrambledCopiesReplacingFiles) {
  Scenario s;
  for (int i = 0; i < 10; ++i) {
    const std::string dir = Folder(i);
    // report.docx became report.docx.enc in five folders, and photo.jpg became photo.enc in
    // the other five; both vanished under their old names.
    const bool appended = i < 5;
    s.AddParent(dir + (appended ? "\\report.docx" : "\\photo.jpg"));
    s.AddParent(dir + "\\kept.txt");
    // Not read again but still in the run, so it does not count as gone.
    s.files.push_back({dir + "\\kept.txt", false, kLookPlain});
    s.files.push_back(
        {dir + (appended ? "\\report.docx.enc" : "\\photo.enc"), true, kLookScrambled});
  }
  auto alert = s.Verdict();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->reasons,
            std::vector<std::string>{
                "10 files were replaced by a scrambled copy with another extension."});
  EXPECT_EQ(alert->renamed, 10);
  ASSERT_EQ(alert->examples.size(), 10u);
  EXPECT_TRUE(std::is_sorted(alert->examples.begin(), alert->examples.end()));

  // The last file pushed is photo.enc in Folder9.
  s.files.back().look = kLookPlain;  // nine scrambled copies are not enough on their own
  EXPECT_FALSE(s.Verdict());
}

TEST(Detector, KnownExtensionsOnAFirstBackup) {
  auto run_scenario = [](int n) {
    Scenario s;
    s.has_parent = false;
    // The look stays plain, so the extension is the only sign.
    for (int i = 0; i < n; ++i)
      s.files.push_back({Folder(i % 7) + "\\f" + std::to_string(i) + ".locked"});
    return s.Verdict();
  };
  auto alert = run_scenario(60);
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->reasons,
            std::vector<std::string>{"60 new files have an extension ransomware uses (.locked)."});
  EXPECT_EQ(alert->examples.size(), 12u);
  // Together with the 60 above, this pins the limit only to somewhere above 40 and at most 60.
  EXPECT_FALSE(run_scenario(40));
}

TEST(Detector, SameNewFileInManyFolders) {
  Scenario s;
  for (int i = 0; i < 6; ++i) {
    s.AddParent(Folder(i) + "\\old.txt");
    s.files.push_back({Folder(i) + "\\old.txt", false, kLookPlain});
    s.files.push_back({Folder(i) + "\\Info.txt"});
  }
  EXPECT_FALSE(s.Verdict());  // nothing scrambled: a new file everywhere is no sign alone

  // One scrambled file is far below the 20 needed on its own; together with the repeated Info.txt
  // it is enough.
  s.AddParent("C:\\Users\\ann\\budget.xlsx");
  s.files.push_back({"C:\\Users\\ann\\budget.xlsx", true, kLookScrambled});
  auto alert = s.Verdict();
  ASSERT_TRUE(alert);
  EXPECT_EQ(
      alert->reasons,
      (std::vector<std::string>{
          "1 file that was readable in the last backup is now scrambled, as encrypted files are.",
          "The same new file, Info.txt, appeared in 6 folders."}));
}

// Files encrypted under random names, the originals deleted, a note in every folder: the
// scrambled new files stand for the files gone, so the notes rule fires. Without the notes, or
// beside files that stayed, they are no sign.
TEST(Detector, ScrambledFilesUnderRandomNamesBesideNotes) {
  auto run_scenario = [](std::string_view ext, bool notes, bool originals_gone) {
    Scenario s;
    // A fixed seed gives the same names on each run, and the numbers share nothing with the docN
    // names they replace.
    std::mt19937 gen(7);
    for (int i = 0; i < 200; ++i) {
      // Each of the ten folders loses 20 files and gains 20 scrambled ones, so the counts match
      // folder by folder.
      const std::string dir = Folder(i % 10);
      s.AddParent(dir + "\\doc" + std::to_string(i) + ".docx");
      if (!originals_gone) s.files.push_back({dir + "\\doc" + std::to_string(i) + ".docx", false});
      s.files.push_back({dir + "\\" + std::to_string(gen()) + std::string(ext), true,
                         kLookScrambled});
    }
    if (notes) {
      for (int i = 0; i < 10; ++i) s.files.push_back({Folder(i) + "\\RESTORE-MY-FILES.txt"});
    }
    return s.Verdict();
  };
  // Neither form adds a sentence about known extensions, so the verdict rests on the replacements
  // and the notes.
  for (std::string_view ext : {"", ".q7x"}) {
    auto alert = run_scenario(ext, true, true);
    ASSERT_TRUE(alert) << ext;
    EXPECT_EQ(alert->reasons,
              (std::vector<std::string>{
                  "200 files were replaced by a scrambled file under another name.",
                  "10 new files have a ransom note's name (RESTORE-MY-FILES.txt)."}))
        << ext;
    EXPECT_EQ(alert->notes, 10);
    EXPECT_EQ(alert->examples.size(), 12u);
    EXPECT_FALSE(run_scenario(ext, false, true)) << ext;
    // Scrambled new files that replaced nothing count for nothing, notes or not.
    EXPECT_FALSE(run_scenario(ext, true, false)) << ext;
  }
}

// Ten scrambled copies would be enough for an alert had the originals vanished. Here each
// report.docx is reported with read false, and that alone must mark it as still present.
TEST(Detector, UnchangedFilesAreNotGone) {
  Scenario s;
  for (int i = 0; i < 10; ++i) {
    s.AddParent(Folder(i) + "\\report.docx");
    s.files.push_back({Folder(i) + "\\report.docx", false, kLookPlain});
    s.files.push_back({Folder(i) + "\\report.docx.bak", true, kLookScrambled});
  }
  EXPECT_FALSE(s.Verdict());
}

}  // namespace
}  // namespace tarn::backup
