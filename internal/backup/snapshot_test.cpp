/*
 * Seals summaries and manifests with a fixed key, opens them again, and compares both the
 * decrypted JSON text and the decoded records with expected values. The sample builders supply one
 * summary and one small manifest that several tests share, so a changed sample field shifts
 * expected texts, counts and orders elsewhere. Failure cases are built by sealing chosen bytes
 * under the right label and name, which gets them past decryption and into the JSON or
 * decompression step under test. The last tests leave encryption out and look at a manifest in
 * memory: how much room decoding reserves, and which entries Children and Select return.
 */
#include "internal/backup/snapshot.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "internal/backup/compress.h"
#include "internal/backup/format.h"
#include "internal/backup/manifest_reader.h"
#include "internal/backup/store.h"

namespace tarn::backup {
namespace {

using base::Bytes;
using namespace std::chrono_literals;

// The key is constant, so a blob sealed through one returned Cipher opens through another.
Cipher TestCipher() {
  return ParseKey("8f0e1d2c3b4a59687766554433221100ffeeddccbbaa99887766554433221100")->Cipher();
}

// Dereferences without a check, so the result passed in must hold bytes. A failed Open has to be
// caught before it gets here.
std::string TextOf(const base::Result<Bytes>& b) { return std::string(b->begin(), b->end()); }

base::Time At(int64_t unix_nanos) { return base::Time(std::chrono::nanoseconds(unix_nanos)); }

// The time is 06:13:20.5 UTC on 10 June 2024, which the two-hour offset turns into
// 08:13:20.5+02:00. Fields left unset, such as skipped and alert, show how zero and empty values
// are written.
Snapshot SampleSummary() {
  Snapshot s;
  s.name = "1718000000500000000-0a1b2c3d";
  s.time = ZonedTime{At(1718000000500000000), 2h};
  s.device = "Office-PC";
  s.device_id = 17;
  s.roots = {"C:\\Data"};
  s.files = 2;
  s.dirs = 1;
  s.bytes = 300;
  s.new_bytes = 100;
  s.duration = 1500ms;
  s.checked = true;
  return s;
}

TEST(Snapshot, Names) {
  const std::string name = NewSnapshotName(At(1718000000500000000));
  // 19 digits of nanoseconds, the hyphen, and 8 hex digits from RandomHex(4): 28 characters.
  ASSERT_EQ(name.size(), 19u + 1 + 8);
  EXPECT_TRUE(name.starts_with("1718000000500000000-"));
  EXPECT_TRUE(ValidName(name));
  // With equal start times the names can differ only in their random part, which is what keeps two
  // runs started in the same nanosecond apart.
  EXPECT_NE(NewSnapshotName(At(1)), NewSnapshotName(At(1)));
}

TEST(Snapshot, SummaryForm) {
  const Cipher cipher = TestCipher();
  Snapshot s = SampleSummary();
  const Bytes blob = *SealMeta(cipher, s);
  // The label is spelled out instead of taken from the format constants, so a changed label fails
  // here even though SealMeta and OpenMeta would still agree with each other. The text also fixes
  // which zero values are written: skipped appears as 0, while the empty alert is omitted. The
  // 1500 ms duration is stored as 1500000000 nanoseconds.
  EXPECT_EQ(TextOf(cipher.Open(blob, "meta:" + s.name)),
            R"({"name":"1718000000500000000-0a1b2c3d","time":"2024-06-10T08:13:20.5+02:00",)"
            R"("device":"Office-PC","device_id":17,"roots":["C:\\Data"],"files":2,"dirs":1,)"
            R"("bytes":300,"skipped":0,"new_bytes":100,"duration":1500000000,"checked":true})");
  auto back = OpenMeta(cipher, s.name, blob);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->time, s.time);  // the device's own offset survives
  EXPECT_EQ(back->roots, s.roots);
  EXPECT_EQ(back->duration, s.duration);
  EXPECT_FALSE(back->alert);

  Alert alert;
  alert.level = "ransomware";
  alert.reasons = {"Something happened."};
  s.alert = alert;
  // A false checked is omitted, so the alert must follow duration directly in the text below.
  s.checked = false;
  const std::string json = TextOf(cipher.Open(*SealMeta(cipher, s), "meta:" + s.name));
  EXPECT_TRUE(
      json.ends_with(R"("duration":1500000000,"alert":{"level":"ransomware",)"
                     R"("since":"0001-01-01T00:00:00Z","reasons":["Something happened."]}})"))
      << json;
}

TEST(Snapshot, TimeInTheLocalZone) {
  ::setenv("TZ", "UTC-2", 1);  // two hours east of UTC
  ::tzset();
  // The conversion has to run while TZ is set and tzset has read it. The setting belongs to the
  // whole process, so it is removed before the checks; they still hold because the result carries
  // its own offset.
  const ZonedTime t = InLocalZone(At(1718000000500000000));
  ::unsetenv("TZ");
  ::tzset();
  EXPECT_EQ(t.offset, 2h);
  EXPECT_EQ(base::json::Write(TarnToJson(t)), R"("2024-06-10T08:13:20.5+02:00")");
}

TEST(Snapshot, OpenMetaErrors) {
  const Cipher cipher = TestCipher();
  const std::string name = "1-abcd";
  // Sealed under the matching label and name, so decryption succeeds and the cut-off JSON is what
  // fails. That is why the error carries the snapshot's name.
  auto damaged = OpenMeta(cipher, name, *cipher.Seal(base::AsBytes("{\"name\":"), "meta:1-abcd"));
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().Text().starts_with("snapshot 1-abcd: json"))
      << damaged.error().Text();

  const Bytes blob = *SealMeta(cipher, SampleSummary());
  // The name is part of the data authenticated with the blob, so an intact summary filed under
  // another name fails just as a damaged one does.
  auto moved = OpenMeta(cipher, "1718000000500000000-ffffffff", blob);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().Text(), "cannot decrypt: wrong key or damaged data");
  // A manifest never opens as a summary, nor the other way round.
  auto as_manifest = OpenManifest(cipher, SampleSummary().name, blob);
  ASSERT_FALSE(as_manifest);
  EXPECT_TRUE(base::Is(as_manifest.error(), ErrCannotDecrypt));
}

// Repeats one hex digit to the 64 that a chunk id has, so c must be a hex digit. Distinct letters
// give distinct ids that are easy to spot in the JSON.
Digest RawOf(char c) { return *ParseChunkID(std::string(64, c)); }

// The children of C:\Data are deliberately out of display order, and both a folder "a" and a file
// "A.txt" are present, so sorting and case handling show up in the Children and Select tests.
// D:\Photos stays last because the Select test relies on the first six entries being those under
// C:\Data.
Manifest SampleManifest() {
  Manifest m;
  // Assigns just the Snapshot base; entries, skips and above are untouched. The copied counts of 2
  // files and 1 folder are not adjusted to the entries added below.
  static_cast<Snapshot&>(m) = SampleSummary();
  m.roots = {"C:\\Data", "D:\\Photos"};
  m.entries = {
      {.path = "C:\\Data", .dir = true},
      {.path = "C:\\Data\\b.txt",
       .size = 10,
       .mod_time = 1700000000000000000,
       .chunks = {RawOf('a')},
       .mode = 0100640,
       .user = 1000,
       .group = 100,
       .look = kLookPlain},
      {.path = "C:\\Data\\Sub", .dir = true},
      {.path = "C:\\Data\\A.txt", .mod_time = 5},
      {.path = "C:\\Data\\a", .dir = true},
      {.path = "C:\\Data\\a\\x.bin",
       .size = 2048,
       .mod_time = 6,
       .chunks = {RawOf('b'), RawOf('c')},
       .look = kLookScrambled},
      {.path = "D:\\Photos", .dir = true},
  };
  m.skips = {{"C:\\Data\\locked.db", "in use by another program"}};
  m.above = {{"C:\\Data", {{.path = "C:\\", .mode = 040755, .user = 0, .dir = true}}}};
  return m;
}

TEST(Manifest, RoundTrip) {
  const Cipher cipher = TestCipher();
  const Manifest m = SampleManifest();
  const Bytes blob = *SealManifest(cipher, m);
  const std::string json = TextOf(cipher.Open(blob, "manifest:" + m.name));
  // Checks the seam where WriteManifestJSON removes the summary's closing brace and continues with
  // the entries: a comma must follow the last summary member. The folder entry shows that zero
  // size and time are left out.
  EXPECT_NE(json.find(R"("checked":true,"entries":[{"p":"C:\\Data","d":true},)"
                      R"({"p":"C:\\Data\\b.txt","s":10,"m":1700000000000000000,"c":["aaaa)"),
            std::string::npos)
      << json;
  // Octal mode 040755 is 16384 + 493 = 16877 in the JSON. User 0 is omitted, so an owner of root
  // and an unrecorded owner look alike in the text.
  EXPECT_TRUE(json.ends_with(R"(],"skips":[{"path":"C:\\Data\\locked.db",)"
                             R"("reason":"in use by another program"}],)"
                             R"("above":[{"root":"C:\\Data","folders":[{"p":"C:\\","d":true,)"
                             R"("o":16877}]}]})"))
      << json;

  auto back = OpenManifest(cipher, m.name, blob);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name, m.name);
  EXPECT_EQ(back->roots, m.roots);
  EXPECT_EQ(back->entries, m.entries);
  EXPECT_EQ(back->skips, m.skips);
  EXPECT_EQ(back->above, m.above);

  auto moved = OpenManifest(cipher, "1-abcd", blob);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().Text(), "cannot decrypt: wrong key or damaged data");
}

// Stored manifests are read by every later version: an entry's keys keep their letters and
// their order, whatever order the fields have in memory.
TEST(Manifest, AnEntryKeepsItsForm) {
  // Every field is non-zero so that none is omitted and the full key order shows. The initialisers
  // follow the memory order, where dir is next to last, while the JSON puts "d" second. Mode
  // 0100644 is 32768 + 420 = 33188.
  const Entry e{.path = "/a",
                .size = 2,
                .mod_time = 3,
                .link = 9,
                .chunks = {RawOf('a')},
                .mode = 0100644,
                .user = 1000,
                .group = 100,
                .dir = true,
                .look = kLookScrambled};
  const std::string json = base::json::Encode(e);
  EXPECT_EQ(json, R"({"p":"/a","d":true,"s":2,"m":3,"c":[")" + std::string(64, 'a') +
                      R"("],"x":2,"o":33188,"u":1000,"g":100,"l":9})");
  auto back = base::json::Decode<Entry>(json);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, e);
}

// A manifest larger than the pieces it is written, compressed and decoded in opens the same
// however it was sealed: as today, in pieces, or as older runs sealed it, its whole text at
// once; and its text decodes the same in pieces of any size.
TEST(Manifest, OpensHoweverItWasSealed) {
  const Cipher cipher = TestCipher();
  Manifest m = SampleManifest();
  for (int i = 0; i < 5000; ++i) {
    // The quotes and backslashes become escapes in the JSON and the letter ä takes more than one
    // byte in UTF-8, so piece boundaries can fall inside them. The chunk ids alone add 5000 × 64 =
    // 320000 characters.
    m.entries.push_back({.path = "C:\\Data\\many\\" + std::to_string(i) + "-\u00e4\"quoted\".txt",
                         .size = i,
                         .mod_time = 1700000000000000000 + i,
                         .chunks = {*ParseChunkID(cipher.ID(base::AsBytes(std::to_string(i))))},
                         .look = kLookPlain});
  }
  const Bytes blob = *SealManifest(cipher, m);
  const std::string ad = "manifest:" + m.name;
  const std::string text = TextOf(cipher.Open(blob, ad, size_t{1} << 30));
  ASSERT_GT(text.size(), size_t{512} << 10);  // several pieces of 256 KiB
  EXPECT_LT(blob.size(), text.size() / 2);  // compressed
  const Bytes whole = *cipher.Seal(base::AsBytes(text), ad);
  for (const Bytes* sealed : {&blob, &whole}) {
    auto back = OpenManifest(cipher, m.name, *sealed);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(back->entries, m.entries);
    EXPECT_EQ(back->skips, m.skips);
    EXPECT_EQ(back->above, m.above);
  }
  // Pieces of one byte put a boundary inside every escape, number and multi-byte character; 7
  // moves the boundaries around, and 4096 lets a piece span several entries. The last piece may be
  // shorter, as substr stops at the end.
  for (size_t piece : {1, 7, 4096}) {
    ManifestDecoder decoder;
    for (size_t at = 0; at < text.size(); at += piece) {
      ASSERT_TRUE(decoder.Write(std::string_view(text).substr(at, piece)));
    }
    auto back = decoder.Finish();
    ASSERT_TRUE(back) << piece << ": " << back.error().Text();
    EXPECT_EQ(back->entries, m.entries) << piece;
  }
}

// A sealed frame that ends early or carries more than its text fails as such, never as a
// shorter manifest.
TEST(Manifest, DamagedFramesFail) {
  const Cipher cipher = TestCipher();
  const Manifest m = SampleManifest();
  const std::string ad = "manifest:" + m.name;
  const Bytes blob = *SealManifest(cipher, m);
  const std::string text = TextOf(cipher.Open(blob, ad));
  Bytes frame(text.size() + 1024);
  // Trimmed to the size CompressInto returns; otherwise the truncated case would cut spare room
  // and leave the frame whole.
  frame.resize(*CompressInto(base::AsBytes(text), frame));
  struct Case {
    const char* what;
    Bytes frame;
    const char* error;
  } cases[] = {
      {"truncated", Bytes(frame.begin(), frame.end() - 4), "decompress: truncated frame"},
      {"trailing bytes", [&] {
         Bytes f = frame;
         f.push_back(0);
         return f;
       }(),
       "decompress: data after the frame"},
      {"not a frame", Bytes(40, 7), "decompress: not a zstd frame"},
  };
  for (const auto& c : cases) {
    // Lays the blob out as SealCompressedManifest does: header and one flag byte, then the frame,
    // then room for the tag. Sealing the damaged frame afresh makes authentication pass, so the
    // failure comes from decompression.
    Bytes sealed(format::kBlobHeaderSize + 1);
    sealed.insert(sealed.end(), c.frame.begin(), c.frame.end());
    sealed.resize(sealed.size() + format::kTagSize);
    auto size = cipher.SealFrameInPlace(sealed, c.frame.size(), ad);
    ASSERT_TRUE(size) << c.what;
    sealed.resize(*size);
    auto back = OpenManifest(cipher, m.name, sealed);
    ASSERT_FALSE(back) << c.what;
    // The "decompress:" prefix shows that the frame was refused, not the JSON, which would be
    // reported under the snapshot's name. Text already handed to the decoder before the failure is
    // dropped, because OpenInto returns before Finish.
    EXPECT_EQ(back.error().Text(), c.error) << c.what;
  }
}

// Readers take what other writers may send: nulls, unknown keys and values of any depth.
TEST(Manifest, ReadsLeniently) {
  const Cipher cipher = TestCipher();
  struct Case {
    const char* what;
    std::string json;
    // A null inside the array counts as an entry, so two objects and a null make 3. The "entries"
    // nested under the unknown "later" adds nothing.
    size_t entries;
    std::string first_path;
  } cases[] = {
      {"nulls", R"({"name":"1-abcd","roots":null,"entries":null})", 0, ""},
      {"no entries", R"({"name":"1-abcd"})", 0, ""},
      {"unknown members",
       R"({"extra":{"deep":[1,{"x":[]}]},"name":"1-abcd","entries":[{"p":"/a","future":{"k":[1]},)"
       R"("c":null},null,{"p":"/b","d":true}],"later":[{"entries":[]}]})",
       3, "/a"},
      {"split strings", R"({"entries":[{"p":"/a\u00e4\n"}],"name":"1-abcd"})", 1, "/a\xc3\xa4\n"},
  };
  for (const auto& c : cases) {
    auto m = OpenManifest(cipher, "1-abcd", *cipher.Seal(base::AsBytes(c.json), "manifest:1-abcd"));
    ASSERT_TRUE(m) << c.what << ": " << m.error().Text();
    EXPECT_EQ(m->name, "1-abcd") << c.what;
    ASSERT_EQ(m->entries.size(), c.entries) << c.what;
    if (c.entries > 0) {
      EXPECT_EQ(m->entries[0].path, c.first_path) << c.what;
    }
  }

  // Leniency ends at known members of the wrong type, text after the document and a document that
  // stops early. These decrypt correctly, so the error must name the snapshot and the JSON.
  for (const char* bad :
       {R"({"name":"1-abcd","entries":{"p":"/a"}})", R"({"name":"1-abcd","entries":["x"]})",
        R"({"name":"1-abcd","entries":[{"s":"big"}]})",
        R"({"name":"1-abcd","entries":[{"c":["x"]}]})",
        R"({"name":"1-abcd","entries":[]} trailing)", R"({"name":)"}) {
    auto m = OpenManifest(cipher, "1-abcd", *cipher.Seal(base::AsBytes(bad), "manifest:1-abcd"));
    ASSERT_FALSE(m) << bad;
    EXPECT_TRUE(m.error().Text().starts_with("snapshot 1-abcd: json")) << m.error().Text();
  }
}

// The summary's counts are the writing device's word: a manifest that claims millions of
// entries and holds a few makes no room for millions before its entries show them.
TEST(Manifest, ClaimedCountsReserveNoMoreThanTheEntriesShow) {
  struct Case {
    const char* what;
    std::string json;
    size_t entries;
  } cases[] = {
      {"millions claimed, none held",
       R"({"name":"1-abcd","files":4194304,"dirs":4194304,"entries":[]})", 0},
      {"millions claimed, one held",
       R"({"name":"1-abcd","files":4194304,"entries":[{"p":"/a"}]})", 1},
      {"none claimed", R"({"name":"1-abcd","files":0,"entries":[{"p":"/a"},{"p":"/b"}]})", 2},
  };
  for (const auto& c : cases) {
    auto m = DecodeManifest(c.json);
    ASSERT_TRUE(m) << c.what << ": " << m.error().Text();
    EXPECT_EQ(m->entries.size(), c.entries) << c.what;
    // Capacity is checked because the size would be right even after an oversized reserve. At 112
    // bytes an entry, 4194304 claimed files would take 448 MiB.
    EXPECT_LT(m->entries.capacity(), size_t{4096}) << c.what;
  }
}

std::vector<std::string> PathsOf(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.path);
  return out;
}

// The manifest is not const because the first Children call builds the index.
TEST(Manifest, Children) {
  Manifest m = SampleManifest();
  // Index files an entry whose path is one of the roots under the empty parent key, which is how
  // the empty folder lists them.
  EXPECT_EQ(PathsOf(m.Children("")), (std::vector<std::string>{"C:\\Data", "D:\\Photos"}));
  // Folders come first, then lower-cased names: "a" before "sub", "a.txt" before "b.txt". The file
  // x.bin is missing because it lies one level deeper.
  const std::vector<std::string> data = {"C:\\Data\\a", "C:\\Data\\Sub", "C:\\Data\\A.txt",
                                         "C:\\Data\\b.txt"};
  EXPECT_EQ(PathsOf(m.Children("c:\\data")), data);
  EXPECT_EQ(PathsOf(m.Children("C:\\Data\\")), data);
  EXPECT_TRUE(m.Children("C:\\Nowhere").empty());

  // On a file system with case, names differing only in case are two entries; "/" is a root.
  Manifest linux;
  // Roots and entries must be complete before the first Children call: the index is built once,
  // and later additions would not be found through it.
  linux.roots = {"/"};
  linux.entries = {{.path = "/", .dir = true},
                   {.path = "/home", .dir = true},
                   {.path = "/home/Notes.txt", .size = 1},
                   {.path = "/home/notes.txt", .size = 2},
                   {.path = "/home/back\\\\slash.txt", .size = 3}};
  EXPECT_EQ(PathsOf(linux.Children("")), std::vector<std::string>{"/"});
  EXPECT_EQ(PathsOf(linux.Children("/")), std::vector<std::string>{"/home"});
  // A backslash in a slash path is part of the name, not a folder.
  EXPECT_EQ(linux.Children("/home").size(), 3u);
  EXPECT_TRUE(linux.Children("/home/back").empty());
  EXPECT_TRUE(linux.Select({"/home/back"}).empty());
  EXPECT_TRUE(linux.Children("/HOME").empty());
  ASSERT_EQ(linux.Select({"/home/notes.txt"}).size(), 1u);
  // The size tells the two names apart: 1 for Notes.txt, 2 for notes.txt.
  EXPECT_EQ(linux.Select({"/home/notes.txt"})[0]->size, 2);
}

TEST(Manifest, Select) {
  const Manifest m = SampleManifest();
  // The paths overlap, so the folder "a" and its file match both, yet each appears once because
  // Select walks the entries and not the paths. Seven entries less D:\Photos leaves six, and the
  // order is the manifest's even though the narrower path is given first.
  const auto picked = m.Select({"C:\\Data\\a", "C:\\Data"});
  ASSERT_EQ(picked.size(), 6u);
  for (size_t i = 0; i < picked.size(); ++i) EXPECT_EQ(picked[i], &m.entries[i]);

  const auto one = m.Select({"c:\\data\\A"});
  // The folder "a" and the file in it. A.txt shares the leading letter but is not inside the
  // folder, so a plain prefix comparison would wrongly give three.
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(one[1]->path, "C:\\Data\\a\\x.bin");
  EXPECT_EQ(m.Select({}).size(), m.entries.size());
}

}  // namespace
}  // namespace tarn::backup
