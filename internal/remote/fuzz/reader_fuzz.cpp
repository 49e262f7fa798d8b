// Fuzz target over the remote-desktop readers: the input after its first two bytes is a
// stream of framed messages, read with the limit the first byte picks, in reads of the size
// the second byte picks (a stream hands out what has arrived, however it is cut), until the
// stream ends or goes out of step. Each payload is decoded as its type says; a pointer, a
// view size or a named session that decodes must encode back to the bytes it came from.
#include <algorithm>
#include <array>
#include <cstdint>

#include "internal/base/memory_stream_test.h"
#include "internal/remote/keymap.h"
#include "internal/remote/proto.h"
#include "internal/remote/reader.h"

namespace {

using namespace tarn;
using namespace tarn::remote;

constexpr std::array<uint32_t, 4> kLimits = {kAgentFirstMessageLimit, kViewerSessionLimit,
                                             kPINDialogueLimit, kMaxMessageSize};

template <class T>
void SameBytes(const T& value, base::ByteView payload) {
  const base::Bytes again = Encode(value);
  if (payload.size() < again.size() || !std::equal(again.begin(), again.end(), payload.begin())) {
    __builtin_trap();
  }
}

void Decode(const Message& m) {
  switch (m.type) {
    case MsgMouse:
      if (auto mouse = DecodeMouse(m.payload)) SameBytes(*mouse, m.payload);
      break;
    case MsgViewSize:
      if (auto size = DecodeViewSize(m.payload)) SameBytes(*size, m.payload);
      break;
    case MsgKey:
      if (auto key = DecodeKey(m.payload)) (void)ScanCode(key->code);
      break;
    case MsgSession:
      if (auto session = DecodeViewSession(m.payload)) SameBytes(*session, m.payload);
      break;
    default:
      (void)DecodeText(m.payload);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint32_t limit = kLimits[data[0] % kLimits.size()];
  base::testing::MemoryStream stream(base::Bytes(data + 2, data + size), 1 + data[1]);
  for (;;) {
    auto message = ReadLimit(stream, limit);
    if (!message) break;
    if (message->payload.size() > limit) __builtin_trap();
    Decode(*message);
  }
  return 0;
}
