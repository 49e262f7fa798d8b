#include "internal/backup/paths.h"

#include <gtest/gtest.h>

namespace tarn::backup {
namespace {

TEST(Paths, Keys) {
  struct Case {
    const char* path;
    const char* key;
  } cases[] = {
      {"C:\\Users\\Ann\\", "c:\\users\\ann"},
      {"C:\\", "c:"},
      {"D:/Fotos/ÄRGER.JPG", "d:/fotos/ärger.jpg"},
      {"\\\\Server\\Share", "\\\\server\\share"},
      // Paths rooted at '/' keep their case: Notes.txt and notes.txt are two files there.
      {"/home/Ann/Notes.txt", "/home/Ann/Notes.txt"},
      {"/home/ann//", "/home/ann"},
      {"/", "/"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PathKey(c.path), c.key) << c.path;
}

TEST(Paths, ParentAndBase) {
  struct Case {
    const char* path;
    const char* parent;
    const char* base;
  } cases[] = {
      {"C:\\Users\\ann", "C:\\Users", "ann"},   {"C:\\Users", "C:\\", "Users"},
      {"C:\\Users\\ann\\", "C:\\Users", "ann"}, {"C:\\", "", "C:"},
      {"report.txt", "", "report.txt"},         {"/home", "/", "home"},
      {"/home/ann/", "/home", "ann"},           {"C:/Data/x.txt", "C:/Data", "x.txt"},
      // In a slash path a backslash belongs to the name.
      {"/home/back\\slash.txt", "/home", "back\\slash.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParentOf(c.path), c.parent) << c.path;
    EXPECT_EQ(BaseOf(c.path), c.base) << c.path;
    EXPECT_EQ(Base(c.path), c.base) << c.path;
  }
}

TEST(Paths, Under) {
  struct Case {
    const char* path;
    const char* folder;
    bool want;
  } cases[] = {
      {"c:\\users\\ann\\x.txt", "C:\\Users\\Ann\\", true},
      {"C:\\Users\\Ann", "C:\\Users\\Ann", true},
      {"C:\\Users\\Anna", "C:\\Users\\Ann", false},
      {"C:\\Users", "C:\\Users\\Ann", false},
      {"C:\\ÄRGER\\x", "c:\\ärger", true},
      {"/home/ann/x", "/home/ann", true},
      {"/home/ann/x", "/home/Ann", false},
      {"/home/ann", "/", true},
      {"/home/ann\\x", "/home/ann", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Under(c.path, c.folder), c.want) << c.path << " in " << c.folder;
}

// Names that are valid UTF-8 without a backslash are recorded as they are; every other name
// is recorded as text that reads back to its exact bytes.
TEST(Paths, RecordedNamesRoundTrip) {
  struct Case {
    std::string system;
    std::string recorded;
  } cases[] = {
      {"/home/ann/Notes ÄÖ 日本.txt", "/home/ann/Notes ÄÖ 日本.txt"},
      {"/d/back\\slash.txt", "/d/back\\\\slash.txt"},
      {"/d/x\xff.bin", "/d/x\\xff.bin"},
      {"/d/x\xfe.bin", "/d/x\\xfe.bin"},
      {"/d/\\xff", "/d/\\\\xff"},
      {"/d/\xc3(", "/d/\\xc3("},             // a broken sequence
      {"/d/\xed\xa0\x80", "/d/\\xed\\xa0\\x80"},  // a surrogate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RecordPath(c.system), c.recorded) << c.system;
    EXPECT_EQ(SystemPath(c.recorded), c.system) << c.recorded;
  }
  // Older records wrote a backslash as it was.
  EXPECT_EQ(SystemPath("/d/back\\slash.txt"), "/d/back\\slash.txt");
  EXPECT_EQ(SystemPath("/d/a\\x4"), "/d/a\\x4");
}

}  // namespace
}  // namespace tarn::backup
