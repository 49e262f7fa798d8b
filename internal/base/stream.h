// A byte stream between two programs: a TCP connection (on the system or on the mesh), the
// pipes of a child program, a WebSocket. Protocols above it (remote desktop, backup over the
// mesh) work on this interface only, so each transport needs nothing but these three
// operations.
//
// Thread-safety: one task may read while another writes; writes from several tasks go
// through one Writer. Close may come from any task at any time: it wakes a Read or Write
// blocked in the stream, which then fails with ErrStreamClosed, and the other side sees the
// stream end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "internal/base/encoding.h"
#include "internal/base/error.h"

namespace tarn::base {

// The other side ended the stream cleanly between two messages: a normal end of a session.
inline constexpr base::ErrorKind ErrEndOfStream{"end of stream"};
// The stream ended inside a message.
inline constexpr base::ErrorKind ErrUnexpectedEnd{"unexpected end of stream"};
// The stream was closed on this side.
inline constexpr base::ErrorKind ErrStreamClosed{"stream closed"};

class Stream {
 public:
  virtual ~Stream() = default;
  // Waits for at least one byte and reads at most out.size(); 0 means the other side ended
  // the stream.
  virtual base::Result<size_t> Read(std::span<uint8_t> out) = 0;
  // Writes all of data.
  virtual base::Result<void> Write(base::ByteView data) = 0;
  // Ends the stream in both directions; later calls do nothing.
  virtual void Close() = 0;
  // Ends this side's writing (the other side reads an end) while reading goes on; does
  // nothing where the stream cannot end one direction alone.
  virtual void CloseWrite() {}
};

// Fills all of out. An end before the first byte gives ErrEndOfStream, an end after it
// ErrUnexpectedEnd; any other error is the stream's own.
base::Result<void> ReadFull(Stream& stream, std::span<uint8_t> out);

}  // namespace tarn::base
