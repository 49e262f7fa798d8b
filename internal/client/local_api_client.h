// Local: the client of the local API, one per address, used by the command line, the tray and
// the window program. Each method is one request through Call; a failed request gives the
// service's own error text when its reply carries one, "local API PATH: CODE" when it does
// not, and the HTTP client's words (of kind ErrNoService) when no service answered. Nothing
// here knows what the records mean.
//
// Thread-safety: a Local is immutable; any number of tasks may call it at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/control/http_client.h"

namespace tarn::client {

inline constexpr std::string_view kDefaultLocalAPI = "127.0.0.1:41821";
// The environment variable that tells the tray where the local API is.
inline constexpr std::string_view kLocalAPIEnv = "TARNEX_LOCAL_API";

// No service answered on the address: refused, unreachable or out of time. The error's text is
// the HTTP client's.
inline constexpr base::ErrorKind ErrNoService{"local API: no answer"};

// The detail of an error the service answered with; find it with base::As.
struct ApiStatus {
  int code = 0;
};

// The limits of every request but Reachable, and of Reachable.
inline constexpr auto kLocalCallLimit = std::chrono::seconds(45);
inline constexpr auto kReachableLimit = std::chrono::seconds(2);
// How much of a reply is read: 1 MiB, and 64 MiB of the task stacks.
inline constexpr size_t kLocalReplyLimit = 1 << 20;
inline constexpr size_t kStacksLimit = 64 << 20;

class Local {
 public:
  // A client of the local API at `addr` (host:port); empty: kDefaultLocalAPI.
  explicit Local(std::string addr = {});

  const std::string& Addr() const { return addr_; }

  // One request: `request`, when given, goes as the JSON body; on a 2xx reply the body is
  // decoded into `reply` when one is given (a decoding error is the error), else not read.
  // Every request says Content-Type "application/json".
  template <class Request = std::nullptr_t, class Reply = std::nullptr_t>
  base::Result<void> Call(std::string_view method, std::string_view path,
                          const Request* request = nullptr, Reply* reply = nullptr) const;

  // Whether a service answers GET /status with 200 within 2 s.
  bool Reachable() const;
  // The service's task stacks as text, at most 64 MiB of it.
  base::Result<std::string> Stacks() const;

 private:
  // The request and its reply's body; the error of a failed status as described above.
  base::Result<std::string> Send(std::string_view method, std::string_view path,
                                 std::optional<std::string> body) const;

  std::string addr_;
  std::shared_ptr<control::HttpClient> http_;
  std::shared_ptr<control::HttpClient> probe_;  // Reachable's, with its shorter limit
};

template <class Request, class Reply>
base::Result<void> Local::Call(std::string_view method, std::string_view path,
                               const Request* request, Reply* reply) const {
  std::optional<std::string> body;
  if constexpr (!std::is_same_v<Request, std::nullptr_t>) {
    if (request != nullptr) body = base::json::Encode(*request);
  }
  auto answer = Send(method, path, std::move(body));
  if (!answer) return base::Fail(answer.error());
  if constexpr (!std::is_same_v<Reply, std::nullptr_t>) {
    if (reply != nullptr) {
      auto decoded = base::json::Decode<Reply>(*answer);
      if (!decoded) return base::Fail(decoded.error());
      *reply = std::move(*decoded);
    }
  }
  return {};
}

}  // namespace tarn::client
