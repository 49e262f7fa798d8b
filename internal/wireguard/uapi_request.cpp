#include "internal/wireguard/uapi_request.h"

namespace tarn::wireguard {

bool UapiRequestReader::Append(std::string_view bytes) {
  // Served requests leave the buffer only now, so each byte moves at most once.
  if (start_ > 0) {
    buf_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
  }
  buf_.append(bytes);
  return buf_.size() <= max_;
}

std::optional<UapiRequest> UapiRequestReader::Next() {
  if (start_ >= buf_.size()) return std::nullopt;
  size_t end;
  if (buf_[start_] == '\n') {
    end = start_;
  } else {
    // The blank line may straddle two reads: look again from the last byte already seen.
    const size_t from = scanned_ > start_ ? scanned_ - 1 : start_;
    end = buf_.find("\n\n", from);
    if (end == std::string::npos) {
      scanned_ = buf_.size();
      return std::nullopt;
    }
  }
  const std::string_view request(buf_.data() + start_, end + 1 - start_);
  const size_t nl = request.find('\n');
  UapiRequest out{std::string(request.substr(0, nl)), std::string(request.substr(nl + 1))};
  start_ = std::min(end + 2, buf_.size());
  scanned_ = start_;
  return out;
}

}  // namespace tarn::wireguard
