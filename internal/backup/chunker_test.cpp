/*
 * Tests the chunker and the scanner against ReferenceSizes, a second implementation of the cut
 * rule, and against sizes known beforehand. ReaderOf plays the input, ChunkSizes drives a Chunker
 * over it to the end, and ChunksOf turns the sizes into slices of the data. Further tests cover
 * what an edit does to the chunks around it, a read that fails midway, a restart and calls after
 * the end.
 */
#include "internal/backup/chunker.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "internal/base/seeded_random_test.h"

namespace tarn::backup {
namespace {

using base::Bytes;
using base::testing::SeededRandomBytes;

constexpr size_t kMiB = 1 << 20;

// Serves `data` in reads of varying sizes, as files and sockets do; optionally fails once
// `fail_at` bytes have been served.
ReadFn ReaderOf(const Bytes& data, size_t fail_at = SIZE_MAX) {
  // Shared, so that copies of the std::function go on from one position. The data is captured by
  // reference and has to outlive the reader.
  auto pos = std::make_shared<size_t>(0);
  auto turn = std::make_shared<size_t>(0);
  return [&data, pos, turn, fail_at](std::span<uint8_t> out) -> base::Result<size_t> {
    if (*pos >= fail_at) return base::Fail(base::Error("read: input/output error"));
    static constexpr size_t kSizes[] = {1 << 20, 4096, 3 * (1 << 20) + 17, 1, 65536};
    // At the end of the data the second term is 0, which is how a reader reports the end. The last
    // term stops a read exactly at fail_at, so the bytes before it are served and the next call
    // fails.
    size_t n = std::min({out.size(), data.size() - *pos, kSizes[(*turn)++ % 5], fail_at - *pos});
    std::memcpy(out.data(), data.data() + *pos, n);
    *pos += n;
    return n;
  };
}

std::vector<size_t> ChunkSizes(const Bytes& data) {
  Chunker c = NewChunker(ReaderOf(data));
  std::vector<size_t> sizes;
  for (;;) {
    auto chunk = c.Next();
    // ASSERT_TRUE would need a function returning void, so a failure is recorded here and the loop
    // left below.
    EXPECT_TRUE(chunk);
    if (!chunk || chunk->empty()) break;
    sizes.push_back(chunk->size());
  }
  return sizes;
}

// The slices follow from the sizes alone; whether the chunker's views hold those same bytes is
// compared in ReadErrorsReachTheCaller and RestartServesANewInput.
std::vector<Bytes> ChunksOf(const Bytes& data) {
  std::vector<Bytes> out;
  size_t at = 0;
  for (size_t n : ChunkSizes(data)) {
    out.emplace_back(data.begin() + static_cast<long>(at),
                     data.begin() + static_cast<long>(at + n));
    at += n;
  }
  return out;
}

// The cutting rule written out plainly, straight from its description: an 8 MiB window,
// the remainder moved to the front after each chunk, the gear table from SHA-256.
std::vector<size_t> ReferenceSizes(const Bytes& data) {
  // The seed and the limits are spelled out here instead of taken from format.h, so a constant
  // changed there makes the comparison fail.
  uint64_t gear[256];
  for (int i = 0; i < 256; ++i) {
    uint8_t msg[8] = {'T', 'N', 'X', 'g', 'e', 'a', 'r', static_cast<uint8_t>(i)};
    uint8_t d[32];
    unsigned len = 0;
    EVP_Digest(msg, 8, d, &len, EVP_sha256(), nullptr);
    gear[i] = 0;
    for (int k = 0; k < 8; ++k) gear[i] = gear[i] << 8 | d[k];
  }
  std::vector<uint8_t> buf(8 * kMiB);
  size_t held = 0, pos = 0;
  std::vector<size_t> sizes;
  for (;;) {
    const size_t n = std::min(buf.size() - held, data.size() - pos);
    std::memcpy(buf.data() + held, data.data() + pos, n);
    held += n;
    pos += n;
    if (held == 0) return sizes;
    // Stands when no cut is found: the chunk is then the full 8 MiB window or the input's tail.
    size_t cut = held;
    if (held > 524288) {
      uint64_t h = 0;
      // Hashing starts 64 bytes before the first place a cut may fall. Each step shifts older
      // bytes up by one bit, so a byte is gone from the 64-bit hash after 64 steps and an earlier
      // start would change nothing. The first possible cut is at i = 524288, a chunk of 524,289
      // bytes.
      for (size_t i = 524224; i < held; ++i) {
        h = 2 * h + gear[buf[i]];
        // The mask keeps 21 bits, so on random data a place passes about once in 2^21 bytes, 2
        // MiB.
        if (i >= 524288 && (h & 0x1FFFFF) == 0) {
          cut = i + 1;
          break;
        }
      }
    }
    sizes.push_back(cut);
    std::memmove(buf.data(), buf.data() + cut, held - cut);
    held -= cut;
  }
}

TEST(Chunker, MatchesThePlainRule) {
  // Random stretches with cut points, and a long run of one byte that forces 8 MiB chunks.
  Bytes data = SeededRandomBytes(40 * kMiB, 1);
  std::fill(data.begin() + 20 * kMiB, data.begin() + 30 * kMiB, 0x5A);
  const auto sizes = ChunkSizes(data);
  EXPECT_EQ(sizes, ReferenceSizes(data));
  // Chunks of 8 MiB alone would make 5 out of 40 MiB; more than 8 shows that the hash cuts too.
  EXPECT_GT(sizes.size(), 8u);
  EXPECT_NE(std::find(sizes.begin(), sizes.end(), 8 * kMiB), sizes.end());
  // The last chunk is left out, as the tail may be shorter than the minimum.
  for (size_t i = 0; i + 1 < sizes.size(); ++i) {
    EXPECT_GE(sizes[i], 524289u);
    EXPECT_LE(sizes[i], 8 * kMiB);
  }
}

// The scanner finds the same cuts when a chunk's bytes arrive piece by piece, whatever the
// pieces' sizes.
TEST(Chunker, ScannerCutsAsBytesArrive) {
  Bytes data = SeededRandomBytes(40 * kMiB, 1);
  std::fill(data.begin() + 20 * kMiB, data.begin() + 30 * kMiB, 0x5A);
  // With pieces of 3 MiB the third scan may hold 9 MiB, more than a chunk can have, and the
  // scanner must still answer 8 MiB at most.
  for (size_t piece : {size_t{4093}, size_t{256} << 10, size_t{3} << 20}) {
    std::vector<size_t> sizes;
    size_t start = 0;
    while (start < data.size()) {
      CutScanner scanner;
      std::optional<size_t> cut;
      size_t held = 0;
      while (!cut && start + held < data.size()) {
        held = std::min(held + piece, data.size() - start);
        cut = scanner.Scan({data.data() + start, held});
      }
      // No cut by the end of the data: what is held is the tail.
      sizes.push_back(cut.value_or(held));
      start += sizes.back();
    }
    EXPECT_EQ(sizes, ReferenceSizes(data)) << piece;
  }
}

TEST(Chunker, SmallAndUniformInputs) {
  struct Case {
    const char* what;
    Bytes data;
    std::vector<size_t> want;
  } cases[] = {
      {"empty", {}, {}},
      {"one byte", Bytes(1, 7), {1}},
      {"at the minimum", SeededRandomBytes(524288, 2), {524288}},
      {"20 MiB of zeros", Bytes(20 * kMiB, 0), {8 * kMiB, 8 * kMiB, 4 * kMiB}},
  };
  for (const auto& c : cases) EXPECT_EQ(ChunkSizes(c.data), c.want) << c.what;

  // 600 KiB is 614,400 bytes. A cut may or may not fall after byte 524,289; if it does, at most
  // 90,111 bytes remain, too few for another.
  const auto sizes = ChunkSizes(SeededRandomBytes(600 * 1024, 3));
  ASSERT_TRUE(sizes.size() == 1 || sizes.size() == 2);
  if (sizes.size() == 2) {
    EXPECT_GE(sizes[0], 524289u);
  }
}

TEST(Chunker, EditsChangeOnlyNearbyChunks) {
  const Bytes original = SeededRandomBytes(30 * kMiB, 4);
  const auto before = ChunksOf(original);
  auto changed_chunks = [&](const Bytes& edited) {
    const auto after = ChunksOf(edited);
    // Chunks are matched by content, not by position, since an insertion shifts the ones behind
    // it.
    return std::count_if(after.begin(), after.end(), [&](const Bytes& c) {
      return std::find(before.begin(), before.end(), c) == before.end();
    });
  };

  Bytes inserted = original;
  inserted.insert(inserted.begin() + 15 * kMiB + 12345, 0x42);
  // Leaves room for the chunk with the new byte and two more before the cuts fall in the same
  // places again.
  EXPECT_LE(changed_chunks(inserted), 3);

  Bytes appended = original;
  const Bytes tail = SeededRandomBytes(3 * kMiB, 5);
  appended.insert(appended.end(), tail.begin(), tail.end());
  const auto after = ChunksOf(appended);
  ASSERT_GE(after.size(), before.size());
  // The original's last chunk was ended by the end of the input, so appended bytes may lengthen
  // it; the others must stay.
  for (size_t i = 0; i + 1 < before.size(); ++i) EXPECT_EQ(after[i], before[i]) << i;
}

TEST(Chunker, ReadErrorsReachTheCaller) {
  const Bytes data = SeededRandomBytes(20 * kMiB, 6);
  // The error lies past the 16 MiB that the chunker's buffer takes in its first fill, so chunks
  // come out before it is met.
  Chunker c = NewChunker(ReaderOf(data, 17 * kMiB));
  std::vector<Bytes> kept;
  base::Result<base::ByteView> chunk;
  while ((chunk = c.Next()) && !chunk->empty()) kept.emplace_back(chunk->begin(), chunk->end());
  ASSERT_FALSE(chunk);
  EXPECT_EQ(chunk.error().Text(), "read: input/output error");
  // What came before the error is the input's true beginning.
  ASSERT_FALSE(kept.empty());
  size_t at = 0;
  for (const auto& k : kept) {
    EXPECT_TRUE(std::equal(k.begin(), k.end(), data.begin() + static_cast<long>(at)));
    at += k.size();
  }
}

// A restarted chunker cuts its new input exactly as a fresh one, wherever it left the last.
TEST(Chunker, RestartServesANewInput) {
  const Bytes first = SeededRandomBytes(12 * kMiB, 11);
  const Bytes second = SeededRandomBytes(20 * kMiB, 12);
  std::vector<size_t> fresh;
  Chunker reference = NewChunker(ReaderOf(second));
  for (auto c = reference.Next(); !c->empty(); c = reference.Next()) fresh.push_back(c->size());

  Chunker c = NewChunker(ReaderOf(first));
  // The first fill has read all 12 MiB and met the end, and a chunk is at most 8 MiB, so Restart
  // has to drop unread bytes, the offsets and the end mark.
  ASSERT_FALSE(c.Next()->empty());  // left in the middle of its input
  c.Restart(ReaderOf(second));
  std::vector<size_t> restarted;
  Bytes joined;
  for (auto chunk = c.Next(); !chunk->empty(); chunk = c.Next()) {
    restarted.push_back(chunk->size());
    joined.insert(joined.end(), chunk->begin(), chunk->end());
  }
  EXPECT_EQ(restarted, fresh);
  EXPECT_EQ(joined, second);
}

TEST(Chunker, EndIsFinal) {
  const Bytes data(1000, 1);
  Chunker c = NewChunker(ReaderOf(data));
  EXPECT_EQ(c.Next()->size(), 1000u);
  EXPECT_TRUE(c.Next()->empty());
  // The call before returned a chunk of length 0, so this one has nothing to step over and stays
  // at the end.
  EXPECT_TRUE(c.Next()->empty());
}

}  // namespace
}  // namespace tarn::backup
