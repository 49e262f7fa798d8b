// One request to the local API and its reply, as the guard, the router and the routes see
// them: free of the HTTP library, so that the rules of the API read without it. The server
// (server.h) implements ApiCall for each request it reads.
//
// Thread-safety: an ApiCall belongs to the task that serves its request; ApiReply is a plain
// value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/stream.h"
#include "internal/client/localapi/caller.h"

namespace tarn::client {

// The reply to one request.
struct ApiReply {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;  // besides the content type
  std::string body;
  // The request was taken over (a WebSocket): nothing more is written by the server.
  bool taken_over = false;
  // Run in a task of its own once the reply is written (POST /stop stops the daemon only
  // after its caller has the answer).
  std::function<void()> then;
};

// The request being served.
class ApiCall {
 public:
  virtual ~ApiCall() = default;

  // The method exactly as sent ("GET", "POST", ...).
  virtual std::string_view Method() const = 0;
  // The path, percent-decoded, without the query.
  virtual const std::string& Path() const = 0;
  // The query as sent, without the "?".
  virtual std::string_view RawQuery() const = 0;
  // The host the request was sent to: the request target's own when it names one, else the
  // Host header; empty when there is none, or more than one Host header.
  virtual std::string_view Host() const = 0;
  // The first value of a header (name in any case); empty when absent.
  virtual std::string_view Header(std::string_view name) const = 0;

  // Reads the whole body, failing when it is longer than `limit` bytes or cannot be read.
  virtual base::Result<std::string> ReadBody(size_t limit) = 0;
  // Ends when the caller disconnects (and when the server is gone).
  virtual const base::Context& Context() = 0;
  // The connection's two ends: where the caller is found.
  virtual ConnectionEnds Ends() const = 0;

  // Whether the request asks for a WebSocket.
  virtual bool WantsWebSocket() const = 0;
  // Completes the WebSocket handshake and gives the connection as a byte stream: what the
  // other side sends is read as one stream of bytes, each Write goes out as one binary
  // message. The route's reply is then `taken_over`.
  virtual base::Result<std::shared_ptr<base::Stream>> AcceptWebSocket() = 0;

  // The values of the route's "{name}" path elements, set by the router.
  std::vector<std::pair<std::string, std::string>> path_values;
  std::string_view PathValue(std::string_view name) const;
  // Who calls, set by the guard; until then one who may only look.
  Caller caller;
};

using ApiHandler = std::function<ApiReply(ApiCall& call)>;

// JSON reply: Content-Type "application/json", the value as compact JSON with <, > and &
// escaped, and a line feed.
ApiReply JsonReplyOf(int status, const boost::json::value& value);
template <class T>
ApiReply WriteJSON(int status, const T& value) {
  return JsonReplyOf(status, base::json::ToValue(value));
}

// Plain text reply: the text and a line feed, with X-Content-Type-Options "nosniff".
ApiReply PlainText(int status, std::string_view text);

// {"error": text}.
ApiReply ErrorReply(int status, std::string_view text);
// {"ok": true}.
ApiReply OKReply();

// %XX escapes decoded (and '+' as a blank in a query); none for a malformed escape.
std::optional<std::string> PercentDecode(std::string_view text, bool plus_is_space);

// The first value of a query parameter, decoded; empty when absent.
std::string QueryValue(std::string_view raw_query, std::string_view name);
// Query numbers: anything but a decimal number counts as 0; one too large for its width as
// the largest value of that width (for a signed one beyond either end, that end).
uint32_t QueryUint32(std::string_view value);
int64_t QueryInt64(std::string_view value);

}  // namespace tarn::client
