// The tile differ: compares each capture of the screen with the last frame sent, in 64 × 64
// tiles aligned to the top-left corner, and turns the changed tiles into a Frame: rectangles
// joined along a tile row, their pixels as RGBA, compressed into one raw DEFLATE stream that
// inflates without any earlier frame. The first capture after creation or Reset goes out
// whole.
//
// A large frame is compressed in pieces over a few threads of the differ's own (see
// FrameDeflater); the frame's bytes do not depend on how many.
//
// A capture is w × h pixels, rows top to bottom, 4 bytes a pixel: blue, green, red and one
// byte without meaning. One differ serves one screen size; a new size needs a new differ.
// Its buffers and compressor are reused, so an unchanged capture allocates nothing.
//
// Thread-safety: one task at a time (the agent's frame loop); no lock. The compressing
// threads work only inside Update.
#pragma once

#include <memory>
#include <optional>

#include "internal/remote/deflate.h"
#include "internal/remote/proto.h"

namespace tarn::remote {

inline constexpr int kTileSize = 64;

// The threads that compress a large frame, the caller's counted: four, or as many processors
// as this process may use when fewer.
int CompressThreads();

class Differ {
 public:
  // `threads` as for FrameDeflater: 1 compresses on the caller alone.
  Differ(int w, int h, int threads = CompressThreads());

  // The changed part of the screen, or none when nothing changed or the capture's length is
  // not w × h × 4 (which changes nothing). The frame shares no buffer with the differ.
  std::optional<Frame> Update(base::ByteView capture);
  // Forgets the last frame, so that the next Update returns the whole screen.
  void Reset() { has_prev_ = false; }
  ScreenSize Size() const { return {w_, h_}; }

 private:
  std::vector<Rect> ChangedTiles(base::ByteView capture);
  void ConvertToRGBA(base::ByteView capture, const std::vector<Rect>& rects);

  int w_;
  int h_;
  bool has_prev_ = false;
  base::Bytes prev_;  // the last frame as sent, in capture layout; kept across Reset for reuse
  base::Bytes raw_;   // the RGBA pixels of the current frame's rectangles
  FrameDeflater deflater_;
};

std::unique_ptr<Differ> NewDiffer(int w, int h);

}  // namespace tarn::remote
