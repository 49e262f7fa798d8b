// A small HTTP(S) client on libcurl for the control client: one request at a time per call,
// ended at once when its Context ends, with an overall time limit, certificate checks and a
// cap on the reply body. Connections, TLS sessions and name lookups are shared between calls.
// Safe to use from several threads at once.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace tarn::control {

// A request that did not get a reply: no connection, name lookup, TLS, time limit, a
// cancelled context. The Context's error, when it ended the request, is the cause.
inline constexpr base::ErrorKind ErrNetwork{"control: network error"};

struct HttpCall {
  std::string method;  // GET, POST, PUT, ...
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // none: the request has no body
  size_t max_reply = 16 << 20;      // bytes of the reply body kept; the rest is not read
};

struct HttpReply {
  int code = 0;
  std::string body;  // at most max_reply bytes
};

struct HttpOptions {
  base::Duration timeout = std::chrono::seconds(30);  // connection, sending and reading
  std::string ca_file;  // PEM trust anchors in place of the system's; empty: the system's
};

class HttpClient {
 public:
  explicit HttpClient(HttpOptions opts);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the call and reads the reply. Any status code is a reply; ErrNetwork otherwise.
  base::Result<HttpReply> Send(const base::Context& ctx, const HttpCall& call) const;

 private:
  struct Shared;
  HttpOptions opts_;
  std::unique_ptr<Shared> shared_;
};

}  // namespace tarn::control
