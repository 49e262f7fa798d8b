/*
 * Checks Key and Cipher against outside implementations, so that a mistake shared by sealing and
 * opening still shows. The openssl tool derives the sub-keys and chunk ids; Reference rebuilds
 * blobs from OpenSSL's ChaCha20-Poly1305 and a hand-written HChaCha20; libsodium and the zstd tool
 * confirm the seal and the frame. Most checks start from the one fixed key, and byte-for-byte
 * comparisons also fix the nonce through CipherTestAccess. Reference can also seal payloads that
 * Seal would not make, which drives the error cases of Open. One test starts this same binary
 * again under a restricted OpenSSL and compares the results through a file.
 */
#include "internal/backup/cipher.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "internal/backup/compress.h"
#include "internal/backup/format.h"
#include "internal/base/process.h"
#include "internal/base/seeded_random_test.h"

namespace tarn::backup {

// The friend that Cipher names, so it has to stand in tarn::backup and not in the unnamed
// namespace below. The public Seal draws a random nonce, which makes its output impossible to
// predict; this way in lets a test choose the nonce and compare whole blobs.
struct CipherTestAccess {
  static base::Bytes SealWithNonce(const Cipher& c, base::ByteView content, std::string_view ad,
                                   const std::array<uint8_t, 24>& nonce) {
    return *c.SealWithNonce(content, ad, nonce);
  }
};

namespace {

using base::Bytes;
using base::ByteView;
using base::testing::SeededRandomBytes;
using Nonce = std::array<uint8_t, 24>;

// Each byte equals its index, so a lost, doubled or swapped byte changes the key. The same digits
// go to the openssl tool as its hexkey.
const char* kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

Key TestKey() { return *ParseKey(kKeyHex); }

Bytes BytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The hex digits of an openssl answer such as "51:EE:0E..." or "SHA2-256(stdin)= 53c4...".
std::string HexOf(std::string out) {
  // The label has hex digits of its own: without this cut, "SHA2-256(stdin)= 53c4" would give
  // "a2256d53c4".
  if (auto eq = out.find("= "); eq != std::string::npos) out = out.substr(eq + 2);
  std::string hex;
  for (char c : out) {
    // Drops colons and line ends and lowers the case, to match the form Cipher::ID returns. The
    // cast matters because isxdigit is undefined for negative char values.
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(c));
  }
  return hex;
}

// The arguments come without the program's name. A failed run is recorded with EXPECT and does not
// end the test, so the caller still gets whatever digits the output held.
std::string RunOpenSSL(std::vector<std::string> argv, std::string input = "") {
  base::ProcessOptions opts;
  opts.argv = std::move(argv);
  opts.argv.insert(opts.argv.begin(), "openssl");
  opts.stdin_data = std::move(input);
  opts.timeout = std::chrono::seconds(30);
  auto res = base::RunProcess(base::Context::Background(), opts);
  EXPECT_TRUE(res.Ok()) << res.err;
  return HexOf(res.out);
}

Bytes FromHex(std::string_view hex) { return *base::HexDecode(hex); }

// HKDF-Expand as the openssl tool computes it.
std::string OpensslExpand(std::string_view label) {
  // EXPAND_ONLY takes the 32-byte key directly as the pseudorandom key, with no extract step and
  // no salt; only the label in info tells one sub-key from another.
  return RunOpenSSL({"kdf", "-keylen", "32", "-kdfopt", "digest:SHA256", "-kdfopt",
                     "mode:EXPAND_ONLY", "-kdfopt", std::string("hexkey:") + kKeyHex, "-kdfopt",
                     "info:" + std::string(label), "HKDF"});
}

// HChaCha20, written out plainly from its definition, for an independent XChaCha20.
std::array<uint8_t, 32> HChaCha20(ByteView key, ByteView nonce16) {
  // Valid for n from 1 to 31; n = 0 would shift by 32, which is undefined. The rounds use 16, 12,
  // 8 and 7.
  auto rotl = [](uint32_t v, int n) { return v << n | v >> (32 - n); };
  // Reads little-endian whatever the host's byte order: 00 01 02 03 becomes 0x03020100.
  auto le = [](const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  };
  uint32_t s[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) s[4 + i] = le(key.data() + 4 * i);
  // All four last words are nonce here, where the ChaCha20 block function would also keep its
  // block counter.
  for (int i = 0; i < 4; ++i) s[12 + i] = le(nonce16.data() + 4 * i);
  auto quarter_round = [&](int a, int b, int c, int d) {
    s[a] += s[b];
    s[d] = rotl(s[d] ^ s[a], 16);
    s[c] += s[d];
    s[b] = rotl(s[b] ^ s[c], 12);
    s[a] += s[b];
    s[d] = rotl(s[d] ^ s[a], 8);
    s[c] += s[d];
    s[b] = rotl(s[b] ^ s[c], 7);
  };
  // Ten double rounds make the 20 rounds: four quarter rounds down the columns, then four along
  // the diagonals. The two halves must not be swapped.
  for (int round = 0; round < 10; ++round) {
    quarter_round(0, 4, 8, 12);
    quarter_round(1, 5, 9, 13);
    quarter_round(2, 6, 10, 14);
    quarter_round(3, 7, 11, 15);
    quarter_round(0, 5, 10, 15);
    quarter_round(1, 6, 11, 12);
    quarter_round(2, 7, 8, 13);
    quarter_round(3, 4, 9, 14);
  }
  std::array<uint8_t, 32> out{};
  // The result is the first and last row of the state. Unlike the ChaCha20 block function,
  // HChaCha20 does not add the initial state back in.
  const int words[8] = {0, 1, 2, 3, 12, 13, 14, 15};
  for (int i = 0; i < 8; ++i) {
    for (int k = 0; k < 4; ++k) out[4 * i + k] = static_cast<uint8_t>(s[words[i]] >> (8 * k));
  }
  return out;
}

// XChaCha20-Poly1305 through OpenSSL's ChaCha20-Poly1305 and the HChaCha20 above.
struct Reference {
  Bytes key;  // the encryption sub-key

  // Splits the 24-byte nonce: its first 16 bytes and the key give a sub-key, its last 8 go into
  // the IV. It returns void because ASSERT_EQ needs that, and a failed assertion leaves only this
  // method, not its caller.
  void Setup(EVP_CIPHER_CTX* ctx, const Nonce& nonce, bool encrypt) const {
    const auto subkey = HChaCha20(key, ByteView(nonce).first(16));
    // The inner cipher takes 12 bytes of IV: four zero bytes, then nonce bytes 16 to 23.
    uint8_t iv[12] = {};
    std::memcpy(iv + 4, nonce.data() + 16, 8);
    ASSERT_EQ(EVP_CipherInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, subkey.data(), iv,
                                encrypt ? 1 : 0),
              1);
  }

  // The blob of an arbitrary payload (flag byte and body).
  Bytes Seal(ByteView payload, std::string_view ad, const Nonce& nonce) const {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Setup(ctx, nonce, true);
    int len = 0;
    // A null output marks these bytes as additional data: authenticated but not written. They must
    // go in before any payload.
    EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const uint8_t*>(ad.data()),
                      static_cast<int>(ad.size()));
    // 27 is the 3 magic bytes plus the 24 nonce bytes; the 16 at the end are the tag.
    Bytes blob(27 + payload.size() + 16);
    std::memcpy(blob.data(), "TB1", 3);
    std::memcpy(blob.data() + 3, nonce.data(), nonce.size());
    uint8_t* ct = blob.data() + 27;
    EVP_EncryptUpdate(ctx, ct, &len, payload.data(), static_cast<int>(payload.size()));
    // Writes no more ciphertext, as this is a stream cipher, but completes the tag, so it has to
    // run before the tag is fetched.
    EVP_EncryptFinal_ex(ctx, ct + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, ct + payload.size());
    EVP_CIPHER_CTX_free(ctx);
    return blob;
  }

  // The payload of a blob, or nothing when its tag does not verify.
  std::optional<Bytes> Open(ByteView blob, std::string_view ad) const {
    // The nonce comes from the blob itself. The blob must have at least 27 + 16 = 43 bytes, or the
    // subtraction below wraps; the magic is not compared.
    Nonce nonce;
    std::memcpy(nonce.data(), blob.data() + 3, 24);
    const ByteView ct = blob.subspan(27, blob.size() - 27 - 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Setup(ctx, nonce, false);
    int len = 0;
    EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const uint8_t*>(ad.data()),
                      static_cast<int>(ad.size()));
    Bytes payload(ct.size());
    EVP_DecryptUpdate(ctx, payload.data(), &len, ct.data(), static_cast<int>(ct.size()));
    Bytes tag(blob.end() - 16, blob.end());
    // The expected tag must be set before the final call, which is where it is compared.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag.data());
    const int ok = EVP_DecryptFinal_ex(ctx, payload.data() + len, &len);
    EVP_CIPHER_CTX_free(ctx);
    // The payload was already decrypted before the tag was checked, so on a mismatch it is dropped
    // and not returned.
    if (ok != 1) return std::nullopt;
    return payload;
  }
};

// Takes the encryption key from the openssl tool and not from Cipher, so a wrong derivation in
// Cipher shows up as differing blobs. Each call runs the tool once.
Reference MakeReference() { return Reference{FromHex(OpensslExpand(format::kEncryptionLabel))}; }

// The bytes run from 0x40 to 0x57, all different, so a nonce split or copied at the wrong place
// cannot go unnoticed.
Nonce FixedNonce() {
  Nonce n;
  for (size_t i = 0; i < n.size(); ++i) n[i] = static_cast<uint8_t>(0x40 + i);
  return n;
}

TEST(Key, TextForms) {
  auto key = ParseKey("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->String(), kKeyHex);
  EXPECT_EQ(*key, TestKey());

  // Empty, far too short, a non-hex letter at the right length, one digit short (63) and one byte
  // too long (66 digits): all get the same message.
  for (const char* bad :
       {"", "00", "zz0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
        "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1",
        "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f00"}) {
    auto r = ParseKey(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), "backup key must be 64 hex characters");
  }
  auto a = NewKey();
  auto b = NewKey();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

// Sub-keys and chunk ids as the openssl tool computes HKDF-Expand and HMAC-SHA-256.
TEST(Cipher, ChunkIDsMatchOpenSSL) {
  const std::string id_key = OpensslExpand(format::kChunkIDLabel);
  // 32 bytes as hex. Stops here if the tool failed, before a broken key is used for the
  // comparisons.
  ASSERT_EQ(id_key.size(), 64u);
  const Cipher cipher = TestKey().Cipher();
  for (size_t size : {size_t{0}, size_t{5}, size_t{100000}}) {
    const Bytes content = SeededRandomBytes(size, 7);
    const std::string input(content.begin(), content.end());
    EXPECT_EQ(
        cipher.ID(content),
        RunOpenSSL({"mac", "-digest", "SHA256", "-macopt", "hexkey:" + id_key, "HMAC"}, input))
        << size;
  }
  // A cipher built afresh from the same key gives the same id, while another key gives another id
  // for the same content.
  const Bytes text = BytesOf("same file content");
  EXPECT_EQ(cipher.ID(text), TestKey().Cipher().ID(text));
  EXPECT_NE(cipher.ID(text), NewKey()->Cipher().ID(text));
}

TEST(Cipher, PlainBlobIsByteExact) {
  const Cipher cipher = TestKey().Cipher();
  const Reference ref = MakeReference();
  for (std::string_view content : {std::string_view(""), std::string_view("hello, backup")}) {
    // Both contents are short enough to stay uncompressed, so the expected payload is the plain
    // flag followed by the content as it is.
    Bytes payload{format::kFlagPlain};
    payload.insert(payload.end(), content.begin(), content.end());
    const Bytes blob = CipherTestAccess::SealWithNonce(cipher, base::AsBytes(content),
                                                       "meta:1-abcd", FixedNonce());
    EXPECT_EQ(blob, ref.Seal(payload, "meta:1-abcd", FixedNonce()));
    // libsodium's XChaCha20-Poly1305 agrees as well.
    Bytes sodium(payload.size() + 16);
    unsigned long long len = 0;
    // sodium_init returns 1 when the library was already set up, as on the second pass of this
    // loop, and a negative value only on failure.
    ASSERT_EQ(sodium_init() >= 0, true);
    crypto_aead_xchacha20poly1305_ietf_encrypt(sodium.data(), &len, payload.data(), payload.size(),
                                               reinterpret_cast<const uint8_t*>("meta:1-abcd"), 11,
                                               nullptr, FixedNonce().data(), ref.key.data());
    EXPECT_EQ(Bytes(blob.begin() + 27, blob.end()), sodium);
    // 44 is 3 magic, 24 nonce, 1 flag and 16 tag bytes; the 13 bytes of "hello, backup" make a
    // blob of 57.
    EXPECT_EQ(blob.size(), 44 + content.size());
    auto opened = cipher.Open(blob, "meta:1-abcd");
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, BytesOf(content));
  }
}

std::string TempPath(std::string_view name) {
  return testing::TempDir() + "/" + std::to_string(::getpid()) + "-" + std::string(name);
}

TEST(Cipher, CompressedBlobHoldsAStandardFrame) {
  std::string text;
  for (int i = 0; text.size() < 200000; ++i)
    text += "line " + std::to_string(i % 97) + " of a log\n";
  const Cipher cipher = TestKey().Cipher();
  const Bytes blob = *cipher.Seal(base::AsBytes(text), "chunk-id");
  EXPECT_LT(blob.size(), text.size() / 4);

  auto payload = MakeReference().Open(blob, "chunk-id");
  ASSERT_TRUE(payload);
  ASSERT_EQ((*payload)[0], format::kFlagZstd);
  const std::string frame = TempPath("frame.zst");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // zstd reads the file. The first payload byte is the flag and not part of the frame.
  std::ofstream(frame, std::ios::binary)
      .write(reinterpret_cast<const char*>(payload->data() + 1),
             static_cast<std::streamsize>(payload->size() - 1));
  base::ProcessOptions opts;
  opts.argv = {"zstd", "-d", "-c", "-q", frame};
  auto res = base::RunProcess(base::Context::Background(), opts);
  // Removed before the assertions, so that a failing one leaves no file behind.
  std::remove(frame.c_str());
  ASSERT_TRUE(res.Ok()) << res.err;
  EXPECT_EQ(res.out, text);

  auto opened = cipher.Open(blob, "chunk-id");
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->begin(), opened->end()), text);
}

// The blob must be sealed under the additional data "x" and the test key; otherwise Open returns
// nothing and there is no value to read.
uint8_t FlagOf(const Bytes& blob) { return (*MakeReference().Open(blob, "x"))[0]; }

TEST(Cipher, CompressesOnlyWhenItSavesATenth) {
  const Cipher cipher = TestKey().Cipher();
  // Repetitive content is never compressed at 64 bytes or less.
  EXPECT_EQ(FlagOf(*cipher.Seal(Bytes(64, 'a'), "x")), format::kFlagPlain);
  EXPECT_EQ(FlagOf(*cipher.Seal(Bytes(65, 'a'), "x")), format::kFlagZstd);
  EXPECT_EQ(FlagOf(*cipher.Seal(SeededRandomBytes(100000, 3), "x")), format::kFlagPlain);

  // 100 bytes: a frame of 89 bytes is kept, one of 90 is not. Find contents whose frames
  // have those sizes: a run of one letter followed by random bytes.
  std::optional<Bytes> frame89, frame90;
  // A longer run of one letter compresses better, so stepping the run from 0 to 99 moves the frame
  // size past the border. The search ends once both sizes have turned up.
  for (size_t run = 0; run < 100 && !(frame89 && frame90); ++run) {
    Bytes content = SeededRandomBytes(100, static_cast<uint32_t>(run));
    std::fill(content.begin(), content.begin() + static_cast<long>(run), 'q');
    // Random content makes a frame larger than its 100 bytes; 200 leaves room for that, so
    // CompressInto does not fail for lack of space.
    Bytes dst(200);
    const size_t frame = *CompressInto(content, dst);
    if (frame == 89) frame89 = content;
    if (frame == 90) frame90 = content;
  }
  // Which frame sizes occur depends on the zstd library. If one is not found, the test fails here
  // instead of skipping the border.
  ASSERT_TRUE(frame89 && frame90);
  EXPECT_EQ(FlagOf(*cipher.Seal(*frame89, "x")), format::kFlagZstd);
  EXPECT_EQ(FlagOf(*cipher.Seal(*frame90, "x")), format::kFlagPlain);
}

TEST(Cipher, SealsWithFreshNonces) {
  const Cipher cipher = TestKey().Cipher();
  const Bytes content = BytesOf("twice");
  const Bytes a = *cipher.Seal(content, "ad");
  const Bytes b = *cipher.Seal(content, "ad");
  EXPECT_NE(a, b);
  EXPECT_EQ(*cipher.Open(a, "ad"), content);
  EXPECT_EQ(*cipher.Open(b, "ad"), content);
}

TEST(Cipher, OpenChecksInOrder) {
  const Cipher cipher = TestKey().Cipher();
  const Reference ref = MakeReference();
  const Bytes good = *cipher.Seal(BytesOf("some content"), "name-a");

  Bytes bad_magic = good;
  bad_magic[0] = 'X';
  Bytes damaged = good;
  // Byte 30 lies in the ciphertext: the encrypted flag is at 27 and the content starts at 28.
  damaged[30] ^= 1;
  Bytes bad_magic_and_damaged = damaged;
  // Wrong in both ways at once; the answer must be about the magic, which shows that it is checked
  // before the tag.
  bad_magic_and_damaged[2] = '2';
  Bytes flag7{7, 'a', 'b'};
  Bytes bad_frame{format::kFlagZstd, 1, 2, 3, 4, 5};

  // The short case has 43 bytes, one less than the smallest blob. The last two cases carry valid
  // tags, sealed by Reference, so Open gets past decryption to the flag and the frame. The wanted
  // text is a prefix, since what follows "decompress: " varies.
  struct Case {
    const char* what;
    Bytes blob;
    std::string ad;
    std::string want;
  } cases[] = {
      {"short", Bytes(good.begin(), good.begin() + 43), "name-a", "not a backup blob"},
      {"empty", Bytes{}, "name-a", "not a backup blob"},
      {"magic", bad_magic, "name-a", "not a backup blob"},
      {"magic before tag", bad_magic_and_damaged, "name-a", "not a backup blob"},
      {"other name", good, "name-b", "cannot decrypt: wrong key or damaged data"},
      {"damaged", damaged, "name-a", "cannot decrypt: wrong key or damaged data"},
      {"unknown flag", ref.Seal(flag7, "name-a", FixedNonce()), "name-a", "unknown blob format"},
      {"bad frame", ref.Seal(bad_frame, "name-a", FixedNonce()), "name-a", "decompress: "},
  };
  for (const auto& c : cases) {
    auto r = cipher.Open(c.blob, c.ad);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().Text().starts_with(c.want)) << c.what << ": " << r.error().Text();
  }
  auto other_key = NewKey()->Cipher().Open(good, "name-a");
  ASSERT_FALSE(other_key);
  EXPECT_TRUE(base::Is(other_key.error(), ErrCannotDecrypt));
}

// Every thread compresses with a context of its own; sealing side by side mixes nothing up.
TEST(Cipher, SealsOnManyThreads) {
  const Cipher cipher = TestKey().Cipher();
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Text and name differ for every thread and round (thread 2, round 5: 102005 times 'c'
        // under "2/5"), so state shared between threads would show as a wrong text or a failed
        // open.
        const std::string text(100000 + 1000 * t + i, static_cast<char>('a' + t));
        const std::string ad = std::to_string(t) + "/" + std::to_string(i);
        auto opened = cipher.Open(*cipher.Seal(base::AsBytes(text), ad), ad);
        if (!opened || std::string(opened->begin(), opened->end()) != text) ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, 0);
}

// A zstd frame that declares 0x6c00000000000000 bytes of content and holds one RLE block.
Bytes HugeDeclaredFrame() {
  return {0x28, 0xB5, 0x2F, 0xFD, 0xE0, 0, 0, 0, 0, 0, 0, 0, 0x6C, 0x03, 0x00, 0x01, 0x00};
}

// A standard frame of n zero bytes that does not declare its content size.
Bytes UnsizedFrame(size_t n) {
  const Bytes zeros(n);
  Bytes frame(ZSTD_compressBound(n));
  ZSTD_CCtx* c = ZSTD_createCCtx();
  // All input arrives together with ZSTD_e_end, so zstd knows the size and would record it without
  // this setting.
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
  ZSTD_inBuffer in{zeros.data(), zeros.size(), 0};
  ZSTD_outBuffer out{frame.data(), frame.size(), 0};
  const size_t left = ZSTD_compressStream2(c, &out, &in, ZSTD_e_end);
  ZSTD_freeCCtx(c);
  EXPECT_EQ(left, 0u);
  frame.resize(out.pos);
  // Guards the purpose of the frame: with a declared size, it would be refused by its header and
  // the limit on actual output would go untested.
  EXPECT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), ZSTD_CONTENTSIZE_UNKNOWN);
  return frame;
}

// Whatever a frame claims, a chunk never opens to more than the largest chunk there is.
TEST(Cipher, DecompressionStopsAtTheLargestChunk) {
  const Cipher cipher = TestKey().Cipher();
  const Reference ref = MakeReference();
  // Takes the frame by value, since the flag byte is inserted in front of it. Reference seals it,
  // so the tag is valid and only the frame can be at fault.
  auto sealed = [&](Bytes frame) {
    frame.insert(frame.begin(), format::kFlagZstd);
    return ref.Seal(frame, "chunk-id", FixedNonce());
  };
  // DecompressInto has two guards: a declared size over the limit is refused before any output,
  // and an unsized frame is stopped once its output passes the limit. The last case shows that
  // exactly kMaxChunk bytes still open.
  struct Case {
    const char* what;
    Bytes frame;
    bool opens;
  } cases[] = {
      {"declares 0x6c00000000000000 bytes", HugeDeclaredFrame(), false},
      {"unsized, one byte over", UnsizedFrame(format::kMaxChunk + 1), false},
      {"unsized, the largest chunk", UnsizedFrame(format::kMaxChunk), true},
  };
  for (const auto& c : cases) {
    auto opened = cipher.Open(sealed(c.frame), "chunk-id");
    EXPECT_EQ(opened.has_value(), c.opens) << c.what;
    if (opened) {
      EXPECT_EQ(*opened, Bytes(format::kMaxChunk)) << c.what;
    } else {
      EXPECT_TRUE(opened.error().Text().starts_with("decompress: ")) << c.what;
    }
  }
}

// Runs inside Cipher.SameBlobsWithARestrictedOpenSSL, in a process whose OpenSSL offers none
// of the algorithms the cipher uses; writes what it made to the file the parent names.
TEST(RestrictedOpenSSL, Child) {
  const char* out = std::getenv("TARN_TEST_CIPHER_OUT");
  // In an ordinary run of all tests the variable is not set, and there is nothing to do.
  if (out == nullptr) GTEST_SKIP() << "runs inside Cipher.SameBlobsWithARestrictedOpenSSL";
  const Cipher cipher = TestKey().Cipher();
  std::ofstream file(out);
  for (const Bytes& content : {Bytes(1000, 'a'), SeededRandomBytes(1000, 9)}) {
    auto blob = cipher.Seal(content, "chunk-id");
    ASSERT_TRUE(blob);
    auto opened = cipher.Open(*blob, "chunk-id");
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, content);
    // Two lines for each content, id then blob. The parent reads them in this order and walks the
    // same contents, so both loops must change together.
    file << cipher.ID(content) << "\n"
         << base::HexEncode(CipherTestAccess::SealWithNonce(cipher, content, "x", FixedNonce()))
         << "\n";
  }
}

// Where OpenSSL cannot provide an algorithm (a restricted configuration), the cipher still
// names and seals exactly as everywhere else: never plain text behind a bogus tag.
TEST(Cipher, SameBlobsWithARestrictedOpenSSL) {
  const std::string dir = testing::TempDir() + "restricted-openssl-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  // OpenSSL reads its configuration when it initialises, so the restriction needs a fresh process
  // and cannot be switched on inside this one.
  std::ofstream(dir + "/openssl.cnf") << "openssl_conf = init\n[init]\nalg_section = algs\n"
                                         "[algs]\ndefault_properties = fips=yes\n";
  base::ProcessOptions opts;
  opts.argv = {"/proc/self/exe", "--gtest_filter=RestrictedOpenSSL.Child"};
  opts.env = {{"OPENSSL_CONF", dir + "/openssl.cnf"}, {"TARN_TEST_CIPHER_OUT", dir + "/out"}};
  opts.timeout = std::chrono::seconds(60);
  auto child = base::RunProcess(base::Context::Background(), opts);
  ASSERT_TRUE(child.Ok()) << child.out << child.err;
  // Success alone proves little: a filter that matches nothing, or a skipped child, also exits
  // with 0. The count of passed tests shows that the child really ran.
  ASSERT_NE(child.out.find("[  PASSED  ] 1 test."), std::string::npos) << child.out;

  const Cipher cipher = TestKey().Cipher();
  std::ifstream file(dir + "/out");
  for (const Bytes& content : {Bytes(1000, 'a'), SeededRandomBytes(1000, 9)}) {
    std::string id, blob;
    file >> id >> blob;
    EXPECT_EQ(id, cipher.ID(content));
    EXPECT_EQ(blob,
              base::HexEncode(CipherTestAccess::SealWithNonce(cipher, content, "x", FixedNonce())));
  }
  std::filesystem::remove_all(dir);
}

TEST(Cipher, RandomHex) {
  const std::string a = RandomHex(4);
  EXPECT_EQ(a.size(), 8u);
  EXPECT_TRUE(
      std::all_of(a.begin(), a.end(), [](char c) { return std::isxdigit(c) && !std::isupper(c); }));
  // Uses 16 bytes because two 4-byte values would be equal once in 2^32 runs.
  EXPECT_NE(RandomHex(16), RandomHex(16));
}

}  // namespace
}  // namespace tarn::backup
