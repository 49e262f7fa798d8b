/*
 * Exercises the list on both sides of the step from one id to an array, then its JSON form through
 * Entry, whose "c" member it is. The ids come from Id and Ids, which vary only the first byte, so
 * the expected hex can be written by hand. Refused input is recognised by a fragment of the
 * error's text.
 */
#include "internal/backup/chunk_list.h"

#include <gtest/gtest.h>

#include <utility>

#include "internal/backup/snapshot.h"
#include "internal/base/json.h"

namespace tarn::backup {
namespace {

// The mark in the last byte exposes a digest cut short. Id(0xab) in hex is "ab", 60 zeros and
// "ee", 64 digits together.
Digest Id(uint8_t first) {
  Digest d{};
  d[0] = first;
  d[31] = 0xee;
  return d;
}

std::vector<Digest> Ids(size_t n) {
  std::vector<Digest> out;
  for (size_t i = 0; i < n; ++i) out.push_back(Id(static_cast<uint8_t>(i + 1)));
  return out;
}

// None, one (held in place) and several (an array of their own) ids survive copies, moves and
// assignments between the two forms, each list keeping its own ids.
TEST(ChunkList, CopiesAndMovesKeepTheirIds) {
  for (size_t n : {0, 1, 2, 5}) {
    const std::vector<Digest> want = Ids(n);
    ChunkList list(want);
    ASSERT_EQ(list.size(), n);
    EXPECT_EQ(std::vector<Digest>(list.begin(), list.end()), want) << n;

    ChunkList copy = list;
    EXPECT_EQ(copy, list) << n;
    ChunkList moved = std::move(copy);
    EXPECT_EQ(moved, list) << n;
    EXPECT_TRUE(copy.empty()) << n;  // NOLINT: a moved-from list is empty

    // Targets of 0, 1 and 3 ids make each source replace both an in-place id and an array that has
    // to be freed.
    for (size_t other : {0, 1, 3}) {
      ChunkList target(Ids(other));
      target = list;
      EXPECT_EQ(target, list) << n << " over " << other;
      ChunkList source = list;
      ChunkList into(Ids(other));
      into = std::move(source);
      EXPECT_EQ(into, list) << n << " over " << other;
    }
    ChunkList self = list;
    self = *&self;
    EXPECT_EQ(self, list) << n;
  }
  // Ids(3) begins with the ids of Ids(2), so only the length tells these two apart.
  EXPECT_NE(ChunkList(Ids(2)), ChunkList(Ids(3)));
  EXPECT_NE(ChunkList{Id(1)}, ChunkList{Id(2)});
}

// The manifest's form is unchanged: "c" lists the ids in hex, and a file without chunks has no "c"
// at all.
TEST(ChunkList, JsonIsAListOfHexIds) {
  Entry e{.path = "/a", .size = 3, .chunks = {Id(0xab), Id(0x01)}};
  const std::string hex_ab = "ab" + std::string(60, '0') + "ee";
  const std::string hex_01 = "01" + std::string(60, '0') + "ee";
  EXPECT_EQ(base::json::Encode(e),
            R"({"p":"/a","s":3,"c":[")" + hex_ab + R"(",")" + hex_01 + R"("]})");
  EXPECT_EQ(base::json::Encode(Entry{.path = "/b"}), R"({"p":"/b"})");
  EXPECT_EQ(e.chunks.Hex(), (std::vector<std::string>{hex_ab, hex_01}));

  auto back = base::json::Decode<Entry>(base::json::Encode(e));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, e);
  // Upper-case digits are read too, but the raw id does not remember them: Hex writes lower case.
  auto upper = base::json::Decode<Entry>(R"({"p":"/a","c":[")" + std::string(64, 'F') + R"("]})");
  ASSERT_TRUE(upper) << upper.error().Text();
  EXPECT_EQ(upper->chunks.Hex(), (std::vector<std::string>{std::string(64, 'f')}));
}

// The "not hex" id has 63 good digits and a "g", so its length is right and only the digit test
// can refuse it.
TEST(ChunkList, RefusesWhatIsNoId) {
  struct Case {
    const char* what;
    std::string json;
    const char* error;
  } cases[] = {
      {"short", R"({"c":["abc"]})", "json: member \"c\": not a chunk id: \"abc\""},
      {"not hex", R"({"c":[")" + std::string(63, 'a') + R"(g"]})", "not a chunk id"},
      {"number", R"({"c":[7]})", "json: member \"c\": "},
      {"not a list", R"({"c":"ab"})", "json: member \"c\": "},
  };
  for (const auto& c : cases) {
    auto r = base::json::Decode<Entry>(c.json);
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().Text().find(c.error), std::string::npos)
        << c.what << ": " << r.error().Text();
  }
  // An explicit null, which TarnToJson gives for an empty list, reads back as one.
  auto none = base::json::Decode<Entry>(R"({"c":null})");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->chunks.empty());
}

}  // namespace
}  // namespace tarn::backup
