/*
 * Checks both codecs in both directions, with inputs covering each padding length, and the texts
 * the decoders must refuse.
 */
#include "internal/base/encoding.h"

#include <gtest/gtest.h>

namespace tarn::base {
namespace {

TEST(Encoding, Base64KnownAnswers) {
  // The test vectors of the base64 standard.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, coded] : cases) {
    EXPECT_EQ(Base64Encode(AsBytes(plain)), coded);
    auto back = Base64Decode(coded);
    ASSERT_TRUE(back) << coded;
    EXPECT_EQ(std::string(back->begin(), back->end()), plain);
  }
}

TEST(Encoding, Base64RefusesNonCanonicalText) {
  // The cases cover missing padding, nonzero unused bits ("Zh==" would otherwise decode to the
  // same byte as "Zg=="), padding too early or before the last group, whitespace, and characters
  // of another alphabet.
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Z===", "Zm9v====", "Zm 9", "Zm9v\n",
                          "Zg==Zg==", "-_8="}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
}

TEST(Encoding, HexRoundTripAndErrors) {
  const Bytes data = {0x00, 0x01, 0xab, 0xff};
  EXPECT_EQ(HexEncode(data), "0001abff");
  // Mixed case is accepted here, while encoding gives lower case.
  auto back = HexDecode("0001ABff");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, data);
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
}

}  // namespace
}  // namespace tarn::base
