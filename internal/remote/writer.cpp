#include "internal/remote/writer.h"

#include <array>

namespace tarn::remote {

base::Result<void> Writer::Write(MsgType type, base::ByteView payload) {
  if (payload.size() > kMaxMessageSize) {
    return base::Fail(base::Error(ErrMessageTooLarge));
  }
  const auto n = static_cast<uint32_t>(payload.size());
  const std::array<uint8_t, kHeaderSize> header = {
      type, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
      static_cast<uint8_t>(n >> 24)};
  std::lock_guard lock(mu_);
  if (auto r = w_->Write(header); !r) return r;
  if (payload.empty()) return {};
  return w_->Write(payload);
}

std::shared_ptr<Writer> NewWriter(std::shared_ptr<base::Stream> stream) {
  return std::make_shared<Writer>(std::move(stream));
}

}  // namespace tarn::remote
