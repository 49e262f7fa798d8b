// The settings file of antivirus care: what a damaged file leaves, and how it is written.
#include "internal/client/antivirus/settings.h"

#include <string>

#include <gtest/gtest.h>

#include "internal/base/temp_dir_test.h"
#include "internal/client/test_support.h"

namespace tarn::client {
namespace {

// Each case loads into fresh defaults, so an expected false or 0 also stands for a field the file
// did not supply.
TEST(AVSettings, ReadingKeepsWhatItCouldRead) {
  // In the bad-member case auto_off is decoded first, in the order of JsonFields, so true is
  // already stored when "twelve" fails as a number; done_cmd keeps its 0.
  const struct {
    std::string name;
    std::string text;  // empty: no file
    bool auto_off;
    int64_t done_cmd;
  } cases[] = {
      {"no file", "", false, 0},
      {"both", R"({"auto_off": true, "done_cmd": 12})", true, 12},
      {"not JSON", "{auto_off", false, 0},
      {"a bad member after a good one", R"({"auto_off": true, "done_cmd": "twelve"})", true, 0},
      {"unknown members", R"({"done_cmd": 3, "colour": "red"})", false, 3},
  };
  for (const auto& c : cases) {
    base::TempDir dir;
    if (!c.text.empty()) testing::WriteText(dir / "antivirus.json", c.text);
    AVSettings settings;
    LoadAVSettings(dir.String(), settings);
    EXPECT_EQ(settings.auto_off, c.auto_off) << c.name;
    EXPECT_EQ(settings.done_cmd, c.done_cmd) << c.name;
  }
}

TEST(AVSettings, WrittenWholeAndOwnerOnly) {
  base::TempDir dir;
  ASSERT_TRUE(SaveAVSettings(dir.String(), {.auto_off = true, .done_cmd = 7}));
  // Both fields hold non-default values because kOmitEmpty would drop a false or a 0 from the
  // text. The comparison also pins the indent and the final newline.
  EXPECT_EQ(testing::ReadText(dir / "antivirus.json"),
            "{\n  \"auto_off\": true,\n  \"done_cmd\": 7\n}\n");
  EXPECT_EQ(testing::ModeOf(dir / "antivirus.json"), 0600u);
  // No temporary file of this name may stay beside the finished one.
  EXPECT_FALSE(testing::Exists(dir / "antivirus.json.tmp"));
  EXPECT_TRUE(SaveAVSettings("", {.done_cmd = 7})) << "no state folder: nothing to write";
}

}  // namespace
}  // namespace tarn::client
