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
  };
  for (const auto& c : cases) {
    DestMapper map(c.paths, "/restore/", {"C:\\Data", "D:\\Photos", "/home/ann", "/srv"});
    auto got = map.Map(c.path, false);
    ASSERT_TRUE(got) << c.path << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.path;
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
  };
  for (const auto& c : cases) {
    DestMapper map(c.paths, c.destination, {"/data", "C:\\Data"});
    auto got = map.Map(c.path, false);
    ASSERT_FALSE(got) << c.path << " mapped to " << *got;
    EXPECT_TRUE(got.error().Text().starts_with("unsafe path: ")) << got.error().Text();
    EXPECT_NE(got.error().Text().find(c.reason), std::string::npos)
        << c.path << ": " << got.error().Text();
  }
  // A folder may map to the destination itself; colons are names in slash paths.
  DestMapper map({}, "/restore", {"/"});
  EXPECT_EQ(*map.Map("/", true), "/restore");
  EXPECT_EQ(*DestMapper({"/data"}, "/restore", {"/data"}).Map("/data/C:x", false),
            "/restore/data/C:x");
  EXPECT_EQ(*DestMapper({}, "", {"/data"}).Map("/data/x", false), "/data/x");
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
