/*
 * Repeats Read until the buffer is full, since one call may return less; an empty buffer succeeds
 * without a read.
 */
#include "internal/base/stream.h"

namespace tarn::base {

base::Result<void> ReadFull(Stream& stream, std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    auto n = stream.Read(out.subspan(got));
    if (!n) return base::Fail(n.error());
    if (*n == 0) {
      return base::Fail(base::Error(got == 0 ? ErrEndOfStream : ErrUnexpectedEnd));
    }
    got += *n;
  }
  return {};
}

}  // namespace tarn::base
