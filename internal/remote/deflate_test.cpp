#include "internal/remote/deflate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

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

// Where two streams part: the first byte that differs and both lengths.
std::string Parting(const Bytes& a, const Bytes& b) {
  const auto at = std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin();
  return fmt::format("they part at byte {} of {} and {}", at, a.size(), b.size());
}

// Across the edges of the pieces, compressors of several thread counts in turn compress frames
// of every length, so that a long noisy frame is followed by shorter ones: each stream must
// inflate to exactly its input, and its bytes must not depend on the threads.
TEST(FrameDeflater, PiecesJoinIntoOneStreamWhateverTheThreads) {
  const struct {
    size_t size;
    bool noisy;
  } frames[] = {
      {5 * kPiece + 12, true}, {kPiece + 1, false}, {0, false},          {1000, true},
      {kPiece, false},         {kPiece + 1, true},  {3 * kPiece - 4, false},
      {2 * kPiece, true},      {7 * kPiece + 40, false},
  };
  FrameDeflater one(1);
  std::vector<std::pair<int, std::unique_ptr<FrameDeflater>>> others;
  for (int threads : {2, 4, 8}) {
    others.emplace_back(threads, std::make_unique<FrameDeflater>(threads));
  }
  uint32_t seed = 1;
  for (const auto& f : frames) {
    const Bytes in = Content(f.size, f.noisy, seed++);
    const std::string frame = fmt::format("{} bytes{}", f.size, f.noisy ? ", noisy" : "");
    const Bytes alone = one.Compress(in);
    const auto out = testing::InflateRaw(alone);
    ASSERT_TRUE(out) << frame;
    EXPECT_TRUE(*out == in) << frame;
    for (const auto& [threads, deflater] : others) {
      const Bytes stream = deflater->Compress(in);
      EXPECT_TRUE(stream == alone) << frame << " with " << threads << " threads: "
                                   << Parting(stream, alone);
    }
  }
}

// A compressor keeps its working state on the stack of the thread that runs it, and each
// thread's stack lies elsewhere in memory: the bytes of a frame must not depend on where.
TEST(FrameDeflater, AFramesBytesDoNotDependOnTheThreadThatCompressesIt) {
  std::vector<Bytes> frames;
  for (size_t size : {kPiece + 40, 3 * kPiece - 4, 7 * kPiece + 40}) {
    frames.push_back(Content(size, false, 1));
  }
  std::vector<Bytes> here;
  FrameDeflater deflater(1);
  for (const Bytes& in : frames) here.push_back(deflater.Compress(in));

  constexpr int kThreads = 128;
  std::vector<std::vector<Bytes>> there(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&frames, &out = there[t]] {
      FrameDeflater own(1);
      for (const Bytes& in : frames) out.push_back(own.Compress(in));
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) {
    for (size_t f = 0; f < frames.size(); ++f) {
      EXPECT_TRUE(there[t][f] == here[f]) << frames[f].size() << " bytes on thread " << t << ": "
                                          << Parting(there[t][f], here[f]);
    }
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
