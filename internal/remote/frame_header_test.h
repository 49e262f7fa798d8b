// For tests: a message's header as the wire carries it (type, then the length in four bytes,
// least significant first), for frames a test builds by hand, wrong ones included.
#pragma once

#include <cstdint>

#include "internal/base/encoding.h"
#include "internal/remote/proto.h"

namespace tarn::remote::testing {

inline base::Bytes Header(MsgType type, uint32_t length) {
  return {type, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
          static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24)};
}

}  // namespace tarn::remote::testing
