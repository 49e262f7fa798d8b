/*
 * Checks key parsing, generation and public key derivation. Both parsers get the same malformed
 * texts, fresh keys go through text and back, and derivation is compared with a fixed vector and
 * with the wg tool's output.
 */
#include "internal/keys/keys.h"

#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/base/process.h"

namespace tarn::keys {
namespace {

TEST(Keys, ParseRefusesAnythingButExactly32Bytes) {
  // 43 characters carry 258 bits, enough for 32 bytes (256), and one "=" completes the last group
  // of four. 'A' stands for six zero bits, so this text also shows that parsing accepts the zero
  // key.
  const std::string good = std::string(43, 'A') + "=";
  const char* bad[] = {
      "",
      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",      // 43 characters, padding missing
      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==",     // 31 bytes
      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==", // 33 bytes
      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA*=",     // not base64
  };
  for (const char* text : bad) {
    auto priv = ParsePrivateKey(text);
    ASSERT_FALSE(priv) << text;
    EXPECT_EQ(priv.error().Text(), "keys: invalid base64 key");
    EXPECT_FALSE(ParsePublicKey(text)) << text;
  }
  auto zero = ParsePublicKey(good);
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->IsZero());
}

TEST(Keys, FreshKeysAreClampedAndRoundTrip) {
  // One key could pass by luck: unclamped random bytes meet the low-bit check 1 time in 8 and the
  // range check 1 time in 4, so 1 in 32 together.
  for (int i = 0; i < 64; ++i) {
    auto k = NewPrivateKey();
    ASSERT_TRUE(k);
    EXPECT_EQ(k->Bytes()[0] & 7, 0);
    EXPECT_GE(k->Bytes()[31], 64);
    EXPECT_LE(k->Bytes()[31], 127);
    EXPECT_FALSE(k->IsZero());
    EXPECT_EQ(k->String().size(), 44u);
    auto back = ParsePrivateKey(k->String());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *k);
    EXPECT_EQ(k->Hex().size(), 64u);
    EXPECT_EQ(k->Hex(), base::HexEncode(k->Bytes()));
  }
}

TEST(Keys, PublicKeyKnownAnswer) {
  // The X25519 test vector of Alice's key pair from the curve's defining document.
  auto priv = base::HexDecode("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  ASSERT_TRUE(priv);
  KeyBytes b;
  std::copy(priv->begin(), priv->end(), b.begin());
  EXPECT_EQ(PrivateKey(b).Public().Hex(),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
}

TEST(Keys, PublicKeyMatchesWgPubkey) {
  // An independent derivation: the WireGuard tool's own.
  const std::string priv_text = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
  auto priv = ParsePrivateKey(priv_text);
  ASSERT_TRUE(priv);
  auto r = base::RunProcess(base::Context::Background(),
                            {.argv = {"wg", "pubkey"}, .stdin_data = priv_text + "\n",
                             .timeout = std::chrono::seconds(10)});
  // An error with neither an exit code nor a signal is taken as wg not starting; a wg that exits
  // with a failure still fails the test below.
  if (r.error && r.exit_code < 0 && r.term_signal == 0) {
    GTEST_SKIP() << "wg is not installed: " << r.error->Text();
  }
  ASSERT_TRUE(r.Ok()) << r.err;
  EXPECT_EQ(priv->Public().String() + "\n", r.out);
}

}  // namespace
}  // namespace tarn::keys
