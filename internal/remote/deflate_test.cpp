#include "internal/remote/deflate.h"

#include <gtest/gtest.h>

#include <random>

#include "internal/remote/viewer_test.h"

namespace tarn::remote {
namespace {

using base::Bytes;
constexpr size_t kPiece = FrameDeflater::kPieceBytes;

// Pixels as a screen has them (flat runs, a gradient, repeated marks) or as noise, which
// does not shrink.
Bytes Content(size_t n, bool noisy, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) {
    if (noisy) {
      b[i] = static_cast<uint8_t>(rng());
    } else if (i % 4 == 3) {
      b[i] = 255;
    } else {
      b[i] = static_cast<uint8_t>((i / 4) % 1000 < 600 ? 250 : i / 1600 + (i % 7 == 0) * 90);
    }
  }
  return b;
}

// Across the edges of the pieces, one compressor of each thread count in turn compresses
// frames of every length, so that a long noisy frame is followed by shorter ones: each must
// inflate to exactly its input, and the bytes must not depend on the threads.
TEST(FrameDeflater, PiecesJoinIntoOneStreamWhateverTheThreads) {
  const struct {
    size_t size;
    bool noisy;
  } frames[] = {
      {5 * kPiece + 12, true}, {kPiece + 1, false}, {0, false},          {1000, true},
      {kPiece, false},         {kPiece + 1, true},  {3 * kPiece - 4, false},
      {2 * kPiece, true},      {7 * kPiece + 40, false},
  };
  FrameDeflater one(1), four(4);
  uint32_t seed = 1;
  for (const auto& f : frames) {
    const Bytes in = Content(f.size, f.noisy, seed++);
    const Bytes alone = one.Compress(in);
    EXPECT_EQ(four.Compress(in), alone) << f.size << (f.noisy ? " noisy" : "");
    const auto out = testing::InflateRaw(alone);
    ASSERT_TRUE(out) << f.size;
    EXPECT_TRUE(*out == in) << f.size << (f.noisy ? " noisy" : "");
  }
}

// The bytes of a frame are its own: a compressor that has seen larger, noisy frames gives the
// same bytes as a new one (igzip's output depends on the room it has, which must therefore
// not be whatever earlier frames left).
TEST(FrameDeflater, AFramesBytesDoNotDependOnEarlierFrames) {
  for (int threads : {1, 4}) {
    FrameDeflater used(threads);
    (void)used.Compress(Content(4 * kPiece, true, 7));
    for (bool noisy : {true, false}) {
      const Bytes in = Content(3 * kPiece - 100, noisy, 8);
      EXPECT_EQ(used.Compress(in), FrameDeflater(threads).Compress(in))
          << threads << (noisy ? " noisy" : "");
    }
  }
}

}  // namespace
}  // namespace tarn::remote
