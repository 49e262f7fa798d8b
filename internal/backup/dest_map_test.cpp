#include "internal/backup/dest_map.h"

#include <gtest/gtest.h>

namespace tarn::backup {
namespace {

TEST(DestMap, BelowADestination) {
  struct Case {
    std::vector<std::string> paths;
    std::string path;
    std::string want;
  } cases[] = {
      // One folder keeps its own name; one file lands directly in the destination.
      {{"C:\\Data\\Reports"}, "C:\\Data\\Reports\\q1.xlsx", "/restore/Reports/q1.xlsx"},
      {{"C:\\Data\\Reports\\q1.xlsx"}, "C:\\Data\\Reports\\q1.xlsx", "/restore/q1.xlsx"},
      {{"/home/ann/docs"}, "/home/ann/docs/a/b.txt", "/restore/docs/a/b.txt"},
      // The whole snapshot keeps drive letters as folders; two drives have no common folder.
      {{}, "C:\\Data\\x.txt", "/restore/C/Data/x.txt"},
      {{"C:\\Data", "D:\\Photos"}, "D:\\Photos\\p.jpg", "/restore/D/Photos/p.jpg"},
      {{"/srv/a", "/srv/b"}, "/srv/b/x", "/restore/b/x"},
      {{}, "/home/ann/x", "/restore/home/ann/x"},
      // A slash path's names are its own bytes: a backslash is part of a name, escapes decode.
      {{"/home/ann/docs"}, "/home/ann/docs/back\\\\slash.txt", "/restore/docs/back\\slash.txt"},
      {{"/home/ann/docs"}, "/home/ann/docs/x\\xff.bin", "/restore/docs/x\xff.bin"},
      {{"/home/ann/docs"}, "/home/ann/docs/old\\name", "/restore/docs/old\\name"},
  };
  for (const auto& c : cases) {
    DestMapper map(c.paths, "/restore/", {"C:\\Data", "D:\\Photos", "/home/ann", "/srv"});
    auto got = map.Map(c.path, false);
    ASSERT_TRUE(got) << c.path << ": " << got.error().Text();
    EXPECT_EQ(got->path, c.want) << c.path;
    EXPECT_EQ(got->beneath, "/restore") << c.path;
  }
}

// Manifest paths that would land outside their target, each refused with its reason.
TEST(DestMap, RefusesEscapes) {
  struct Case {
    std::string destination;
    std::vector<std::string> paths;
    std::string path;
    std::string reason;
  } cases[] = {
      {"/restore", {}, "/data/../../etc/passwd", "climbs out of its folder"},
      {"/restore", {"C:\\Data"}, "C:\\Data\\..\\..\\Windows\\x", "climbs out of its folder"},
      {"/restore", {}, "..", "climbs out of its folder"},
      {"/restore", {"C:\\Data"}, "C:\\Data\\C:\\Windows\\x", "a drive where a folder"},
      {"/restore", {}, "/data/./x", "an empty name or one that is \".\""},
      {"/restore", {}, "/data//x", "an empty name or one that is \".\""},
      {"/restore", {}, "/", "an empty name"},
      {"/restore", {}, "C:\\", "an empty name"},
      {"", {}, "C:\\Data\\x", "not a full path on this system"},
      {"", {}, "data/x", "not a full path on this system"},
      {"", {}, "/etc/passwd", "outside the backed-up folders"},
      {"", {}, "/data/../etc/passwd", "climbs out of its folder"},
      {"", {}, "/data/x/.", "an empty name or one that is \".\""},
      // Escapes decode before the names are checked.
      {"/restore", {}, "/data/\\x2e\\x2e/x", "climbs out of its folder"},
      {"/restore", {}, "/data/a\\x2fb", "a name that no file can have"},
      {"/restore", {}, "/data/a\\x00b", "a name that no file can have"},
  };
  for (const auto& c : cases) {
    DestMapper map(c.paths, c.destination, {"/data", "C:\\Data"});
    auto got = map.Map(c.path, false);
    ASSERT_FALSE(got) << c.path << " mapped to " << got->path;
    EXPECT_TRUE(got.error().Text().starts_with("unsafe path: ")) << got.error().Text();
    EXPECT_NE(got.error().Text().find(c.reason), std::string::npos)
        << c.path << ": " << got.error().Text();
  }
  // A folder may map to the destination itself; colons are names in slash paths.
  DestMapper map({}, "/restore", {"/"});
  EXPECT_EQ(map.Map("/", true)->path, "/restore");
  EXPECT_EQ(DestMapper({"/data"}, "/restore", {"/data"}).Map("/data/C:x", false)->path,
            "/restore/data/C:x");
}

// In place every path is written beneath the innermost backed-up folder that holds it, a file
// chosen on its own beneath its folder.
TEST(DestMap, InPlaceBeneathItsFolder) {
  struct Case {
    std::string path;
    bool dir;
    std::string want_path;
    std::string want_beneath;
  } cases[] = {
      {"/data/x", false, "/data/x", "/data"},
      {"/data/inner/y", false, "/data/inner/y", "/data/inner"},
      {"/data", true, "/data", "/data"},
      {"/home/notes.txt", false, "/home/notes.txt", "/home"},
      {"/data/x\\xfe.bin", false, "/data/x\xfe.bin", "/data"},
  };
  const DestMapper map({}, "", {"/data", "/data/inner", "/home/notes.txt"});
  for (const auto& c : cases) {
    auto got = map.Map(c.path, c.dir);
    ASSERT_TRUE(got) << c.path << ": " << got.error().Text();
    EXPECT_EQ(got->path, c.want_path);
    EXPECT_EQ(got->beneath, c.want_beneath) << c.path;
  }
}

TEST(DestMap, CommonParent) {
  EXPECT_EQ(CommonParent({"C:\\Data\\a", "C:\\Data\\b\\c"}), "C:\\Data");
  EXPECT_EQ(CommonParent({"C:\\Data\\a", "D:\\Data\\b"}), std::nullopt);
  EXPECT_EQ(CommonParent({"/a/b", "/a/c"}), "/a");
  EXPECT_EQ(CommonParent({"/a", "/b"}), "/");
  EXPECT_EQ(StripVolume("C:\\Data"), "C\\Data");
  EXPECT_EQ(StripVolume("\\\\server\\share"), "server\\share");
}

}  // namespace
}  // namespace tarn::backup
