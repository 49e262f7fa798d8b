/*
 * Checks the trimming on literal texts, then compares the compiled-in version with the source
 * tree's VERSION file, read when the test runs.
 */
#include "internal/version/version.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace tarn {
namespace {

TEST(Version, FileTextIsTrimmed) {
  struct Case {
    const char* file;
    const char* want;
  } cases[] = {
      {"1.2.23\n", "1.2.23"},
      {"1.2.23", "1.2.23"},
      {"  1.2.23 \r\n\n", "1.2.23"},
      {"\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(VersionFromFileText(c.file), c.want) << c.file;
}

TEST(Version, CompiledInVersionMatchesTheFile) {
  std::ifstream in(TARN_SOURCE_DIR "/VERSION");
  ASSERT_TRUE(in) << "cannot read VERSION";
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(ProgramVersion(), VersionFromFileText(text.str()));
  // Needed besides the comparison: two texts of white space only would trim to equal, empty
  // strings.
  EXPECT_FALSE(ProgramVersion().empty());
}

}  // namespace
}  // namespace tarn
