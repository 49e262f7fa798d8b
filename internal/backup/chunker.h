// Content-defined chunking. A Chunker cuts one input into chunks whose boundaries depend only
// on the bytes around them (a gear rolling hash), so an edit inside a large file changes only
// the chunks near it. A chunk is at least 524,289 bytes (except the input's tail) and at most
// 8 MiB. The chunker only reads; naming, sealing and storing chunks is the caller's business.
//
// One thread uses a Chunker at a time; it serves one input from start to end, and then, after
// Restart, the next one with the same buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "internal/base/encoding.h"
#include "internal/base/error.h"

namespace tarn::backup {

// Reads the input into `out`: the number of bytes read, 0 at the end of the input, or the
// read's error. A short read is not the end.
using ReadFn = std::function<base::Result<size_t>(std::span<uint8_t> out)>;

class Chunker {
 public:
  explicit Chunker(ReadFn read);
  ~Chunker();
  Chunker(Chunker&&) = default;
  Chunker& operator=(Chunker&&) = default;

  // Starts over on another input, keeping the buffer: a run that reads many files allocates
  // it once.
  void Restart(ReadFn read);

  // The next chunk, or an empty view at the end of the input (and ever after). The view points
  // into the chunker's buffer and is valid only until the next call: copy what you keep. A read
  // error is returned as it came; the chunks returned before it are unaffected.
  base::Result<base::ByteView> Next();

 private:
  // Reads until the buffer is full or the input ends.
  base::Result<void> Fill();

  ReadFn read_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t start_ = 0;     // where the next chunk begins
  size_t end_ = 0;       // bytes of the buffer holding input
  size_t last_len_ = 0;  // the chunk returned by the previous call, still at start_
  bool eof_ = false;
};

// A chunker over the reader, with a fresh buffer.
inline Chunker NewChunker(ReadFn read) { return Chunker(std::move(read)); }

// The cut rule applied while a chunk's bytes arrive: given the chunk's bytes from its start,
// each time with more of them, it looks only at the new ones and answers the chunk's length
// once the chunk ends (a cut, or the largest chunk reached). The same cuts as CutPoint. One
// thread uses a scanner; Reset starts the next chunk.
class CutScanner {
 public:
  std::optional<size_t> Scan(base::ByteView held);
  void Reset() {
    h_ = 0;
    scanned_ = 0;
  }

 private:
  uint64_t h_ = 0;
  size_t scanned_ = 0;
};

// The length of the chunk at the front of `held`, which is all the input there is up to
// 8 MiB. Exposed for the benchmark and for tests against a plain reference.
size_t CutPoint(base::ByteView held);

}  // namespace tarn::backup
