// The framing of UAPI requests: an operation line ("get=1", "set=1") and the lines after it,
// up to a blank line. Bytes are added as they arrive; each byte is scanned once however the
// requests are cut into reads, and a request may not grow past a size limit. Not
// thread-safe: one per connection.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::wireguard {

struct UapiRequest {
  std::string op;
  // The lines after the operation line, each ended by a line feed.
  std::string body;
};

class UapiRequestReader {
 public:
  explicit UapiRequestReader(size_t max_request_bytes) : max_(max_request_bytes) {}

  // Adds received bytes; false once the request in progress is longer than the limit.
  bool Append(std::string_view bytes);
  // The next complete request, if one has arrived. A request that begins with a blank line
  // has an empty operation.
  std::optional<UapiRequest> Next();

 private:
  size_t max_;
  std::string buf_;
  // Where the request in progress starts, and how far it was searched for its end.
  size_t start_ = 0;
  size_t scanned_ = 0;
};

}  // namespace tarn::wireguard
