/*
 * Write and WriteLast take the lock and leave the framing to WriteLocked, which needs it held. The
 * lock spans header and payload, so no other task's bytes can come between them, and it guards the
 * flag that closes the writer.
 */
#include "internal/remote/writer.h"

#include <array>

namespace tarn::remote {

base::Result<void> Writer::Write(MsgType type, base::ByteView payload) {
  std::lock_guard lock(mu_);
  return WriteLocked(type, payload);
}

base::Result<void> Writer::WriteLast(MsgType type, base::ByteView payload) {
  std::lock_guard lock(mu_);
  auto r = WriteLocked(type, payload);
  // Set whether or not the write succeeded: a failed goodbye ends the writer too.
  ended_ = true;
  return r;
}

base::Result<void> Writer::WriteLocked(MsgType type, base::ByteView payload) {
  if (ended_) return base::Fail(base::Error(ErrWriterEnded));
  if (payload.size() > kMaxMessageSize) {
    return base::Fail(base::Error(ErrMessageTooLarge));
  }
  const auto n = static_cast<uint32_t>(payload.size());
  // The length goes lowest byte first: 100000 is sent as 160, 134, 1, 0.
  const std::array<uint8_t, kHeaderSize> header = {
      type, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
      static_cast<uint8_t>(n >> 24)};
  if (auto r = w_->Write(header); !r) return r;
  if (payload.empty()) return {};
  return w_->Write(payload);
}

std::shared_ptr<Writer> NewWriter(std::shared_ptr<base::Stream> stream) {
  return std::make_shared<Writer>(std::move(stream));
}

}  // namespace tarn::remote
