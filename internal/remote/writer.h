// The framed writer: the one way messages go onto a stream. Each stream direction that
// several tasks write to has exactly one Writer, shared by all of them.
//
// Thread-safety: Write may be called from any number of tasks at once; each message reaches
// the stream whole, in the order in which the tasks took the writer's lock.
#pragma once

#include <memory>
#include <mutex>

#include "internal/remote/proto.h"
#include "internal/base/stream.h"

namespace tarn::remote {

// A Write after the writer's last message.
inline constexpr base::ErrorKind ErrWriterEnded{"remote: the session has said goodbye"};

class Writer {
 public:
  explicit Writer(std::shared_ptr<base::Stream> stream) : w_(std::move(stream)) {}

  // Sends one message: the header in one write, then the payload, when not empty, in a
  // second, straight from the caller's buffer. A payload over kMaxMessageSize fails with
  // "remote: message too large" and nothing is written. The first write error is returned as
  // the stream gave it; the stream is then unusable and the caller ends its session.
  base::Result<void> Write(MsgType type, base::ByteView payload);
  // Sends one message as Write does, and the last: every later Write fails with
  // ErrWriterEnded and writes nothing, so that nothing follows a goodbye on the stream.
  base::Result<void> WriteLast(MsgType type, base::ByteView payload);

 private:
  base::Result<void> WriteLocked(MsgType type, base::ByteView payload);

  std::mutex mu_;
  std::shared_ptr<base::Stream> w_;
  bool ended_ = false;  // guarded by mu_
};

std::shared_ptr<Writer> NewWriter(std::shared_ptr<base::Stream> stream);

}  // namespace tarn::remote
