// The transport AEAD against libsodium's ChaCha20-Poly1305 (an independent implementation):
// the same bytes for every length around the cipher's block and vector widths, with and
// without associated data, in place, and from several threads at once; and Open refusing
// any changed byte without leaving plaintext behind.
#include <gtest/gtest.h>
#include <sodium.h>

#include <thread>
#include <vector>

#include "internal/wireguard/crypto.h"

namespace tarn::wireguard {
namespace {

// Steps of 7 repeat only after 256 bytes, as 7 is odd, so a block written at the wrong offset
// shows up.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 7);
  return v;
}

// libsodium's sealing of plaintext under the protocol's nonce layout.
std::vector<uint8_t> Reference(const Key& key, uint64_t counter, const std::vector<uint8_t>& plain,
                               const std::vector<uint8_t>& ad) {
  // The nonce is built here again rather than taken from crypto.cpp, so a wrong byte order there
  // cannot cancel out.
  uint8_t nonce[12] = {};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = uint8_t(counter >> (8 * i));
  std::vector<uint8_t> out(plain.size() + kTagLen);
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(out.data(), out.data() + plain.size(), nullptr,
                                                     plain.data(), plain.size(), ad.data(),
                                                     ad.size(), nullptr, nonce, key.data());
  return out;
}

// Keys of different seeds differ in every byte, because both XOR the same i * 13: seeds 9 and 10
// differ by 3 throughout.
Key TestKey(uint8_t seed) {
  Key k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(seed ^ (i * 13));
  return k;
}

TEST(TransportAead, SealsAsTheReferenceAndOpensItsOwn) {
  InitCrypto();
  const Key key = TestKey(3);
  for (size_t len : {0, 1, 15, 16, 17, 63, 64, 65, 255, 256, 511, 512, 1024, 1420, 4097}) {
    for (size_t ad_len : {0, 32}) {
      SCOPED_TRACE(::testing::Message() << "length " << len << ", ad " << ad_len);
      // At length 0 the eight counter bytes all differ, so a swapped byte order would change the
      // nonce.
      const uint64_t counter = 0x0102030405060708ull + len;
      const auto plain = Pattern(len, uint8_t(len));
      const auto ad = Pattern(ad_len, 0x55);
      const auto want = Reference(key, counter, plain, ad);

      std::vector<uint8_t> buf(plain);  // sealed in place, as the send path does
      buf.resize(len + kTagLen);
      Seal(buf.data(), key, counter, Bytes(buf.data(), len), ad);
      EXPECT_EQ(buf, want);

      std::vector<uint8_t> opened(len);
      // Opens the reference's bytes and not Seal's, so Open is tested on its own.
      ASSERT_TRUE(Open(opened.data(), key, counter, want, ad));
      EXPECT_EQ(opened, plain);
      ASSERT_TRUE(Open(buf.data(), key, counter, Bytes(buf), ad));  // in place
      // The tag still follows the plaintext in buf, so only the first len bytes are compared.
      EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buf.begin()));
    }
  }
}

TEST(TransportAead, OpenRefusesEveryChangeAndLeavesNoPlaintext) {
  InitCrypto();
  const Key key = TestKey(9);
  const auto plain = Pattern(1420, 1);
  const auto ad = Pattern(32, 2);
  const auto sealed = Reference(key, 77, plain, ad);
  struct Case {
    const char* name;
    size_t flip;  // byte of the sealed message to change; npos for none
    uint64_t counter;
    bool change_ad;
    bool change_key;
  };
  // sealed has 1436 bytes: byte 100 lies in the ciphertext and byte 1435 is the last of the tag.
  // One input changes per case, so a refusal can be traced to that input.
  const Case cases[] = {
      {"ciphertext", 100, 77, false, false},     {"tag", sealed.size() - 1, 77, false, false},
      {"counter", std::string::npos, 78, false, false}, {"ad", std::string::npos, 77, true, false},
      {"key", std::string::npos, 77, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto msg = sealed;
    if (c.flip != std::string::npos) msg[c.flip] ^= 0x01;
    auto a = ad;
    if (c.change_ad) a[0] ^= 0x80;
    // The 0xee fill gives the zero check below its meaning: the bytes are zero only if Open wiped
    // them.
    std::vector<uint8_t> out(plain.size(), 0xee);
    EXPECT_FALSE(Open(out.data(), c.change_key ? TestKey(10) : key, c.counter, msg, a));
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0; }));
  }
  // One byte less than a tag, so Open must refuse before it subtracts the tag length.
  std::vector<uint8_t> out(1);
  EXPECT_FALSE(Open(out.data(), key, 77, Bytes(sealed.data(), kTagLen - 1), ad));
}

TEST(TransportAead, ThreadsSealWithKeysOfTheirOwn) {
  InitCrypto();
  std::vector<std::thread> threads;
  // Each thread writes an element of its own, so no lock is needed; the main thread reads them
  // after the joins.
  std::vector<int> matches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &matches] {
      // With a key per thread, a cipher context shared between threads would tend to show as
      // mismatched bytes.
      const Key key = TestKey(uint8_t(20 + t));
      for (uint64_t counter = 0; counter < 200; ++counter) {
        const auto plain = Pattern(64 + counter, uint8_t(t));
        std::vector<uint8_t> out(plain.size() + kTagLen);
        Seal(out.data(), key, counter, plain, Bytes());
        matches[t] += out == Reference(key, counter, plain, {}) ? 1 : 0;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(matches, std::vector<int>(4, 200));
}

}  // namespace
}  // namespace tarn::wireguard
