// Reading framed messages, each reader with its own size limit. A stream has one reading
// task at a time; the functions keep no state of their own.
#pragma once

#include <cstdint>

#include "internal/remote/proto.h"
#include "internal/base/stream.h"

namespace tarn::remote {

// The read limits in force, by reader. Every other reader uses kMaxMessageSize.
inline constexpr uint32_t kAgentFirstMessageLimit = 4096;  // the agent's MsgViewer
inline constexpr uint32_t kViewerSessionLimit = 65536;     // the host's service, viewer's messages
inline constexpr uint32_t kPINDialogueLimit = 1024;        // the host's service, PIN dialogue

struct Message {
  MsgType type = 0;
  base::Bytes payload;
};

// Reads exactly one message. An end before the header gives ErrEndOfStream (a normal end),
// an end inside the header or the payload ErrUnexpectedEnd. A length over `limit` fails with
// ErrMessageTooLarge ("remote: message of N bytes is too large") and nothing more is read;
// the stream is then out of step. The payload grows as its bytes arrive, so a header alone
// never makes the reader allocate its announced length.
base::Result<Message> ReadLimit(base::Stream& stream, uint32_t limit);
// ReadLimit with kMaxMessageSize.
base::Result<Message> Read(base::Stream& stream);

}  // namespace tarn::remote
