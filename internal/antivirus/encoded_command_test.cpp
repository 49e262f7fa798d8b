#include "internal/antivirus/encoded_command.h"

#include <gtest/gtest.h>

namespace tarn::antivirus {
namespace {

TEST(EncodedCommand, IsBase64OfUtf16LittleEndian) {
  struct Case {
    const char* script;
    const char* encoded;
  } cases[] = {
      {"", ""},
      {"a", "YQA="},
      {"$r", "JAByAA=="},
      {"\xC3\xA9", "6QA="},                  // U+00E9: one unit
      {"\xE2\x82\xAC", "rCA="},              // U+20AC: one unit
      {"\xF0\x9F\x98\x80", "PdgA3g=="},      // U+1F600: the surrogate pair D83D DE00
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeCommand(c.script), c.encoded) << c.script;
    auto back = DecodeCommand(c.encoded);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, c.script);
  }
}

TEST(EncodedCommand, InvalidUtf8BecomesReplacementCharacter) {
  auto back = DecodeCommand(EncodeCommand("a\xFF" "b"));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "a\xEF\xBF\xBD" "b");
}

TEST(EncodedCommand, DecodeRejectsMalformedInput) {
  for (const char* bad : {"YQA", "YQ==", "Pdg="}) {  // bad base64, odd byte count, lone surrogate
    EXPECT_FALSE(DecodeCommand(bad)) << bad;
  }
}

}  // namespace
}  // namespace tarn::antivirus
