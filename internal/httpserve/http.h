// The plain request and response that route handlers see, free of the HTTP library (a large
// body comes from a source, piece by piece), the service the HTTP server serves, and the JSON
// helpers routes use. Values; a request is handled by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/time.h"

namespace tarn::httpserve {

struct HttpRequest {
  std::string method;                                        // "GET", "POST", ...
  std::string path;                                          // the target without its query
  std::string query;                                         // after "?", undecoded
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  std::string remote_ip;
  bool from_loopback = false;
  std::map<std::string, std::string, std::less<>> params;  // "{name}" parts of the route

  // The first value of a header (name in any case), or empty.
  std::string_view Header(std::string_view name) const;
  // The token of "Authorization: Bearer <token>", or empty.
  std::string_view BearerToken() const;
};

// A body too large to hold (a file), sent piece by piece. The connection asks for the next
// piece once the one before has gone out, on the connection's own thread.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The length that Content-Length announces.
  virtual uint64_t Size() const = 0;
  struct Piece {
    std::string bytes;        // empty: nothing more; short of Size, the connection then ends
    base::Duration pause{};   // waited before the piece goes out
  };
  virtual Piece Next() = 0;
};

// A body sent from pieces as they stand, without joining them first (a map answer, whose
// peers' texts are shared between answers). `owners` keep the pieces' bytes until it is out.
struct BodyPieces {
  std::vector<std::string_view> pieces;
  std::vector<std::shared_ptr<const std::string>> owners;

  size_t Size() const;
  std::string Join() const;
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<BodySource> source;        // set: the body comes from here, not from `body`
  std::shared_ptr<const BodyPieces> pieces;  // set: the body is these, not `body`
};

// The most of a request body that a route reads unless it says otherwise.
inline constexpr size_t kDefaultMaxBody = 64 << 10;

// How to take a request, decided from its request line and headers before any of the body is
// read: the most of the body to read, or a refusal to answer at once.
struct BodyPlan {
  size_t max_body = kDefaultMaxBody;
  std::optional<HttpResponse> refusal;
  // The headers carry a credential that the service has checked: the body may take the room
  // kept for such requests, and is not cut to make room for a newcomer while it arrives.
  bool authenticated = false;
};

// What the HTTP server serves. Both calls may run on several threads at once.
class HttpService {
 public:
  virtual ~HttpService() = default;
  // For a request whose body is not read yet.
  virtual BodyPlan Plan(const HttpRequest& head) const = 0;
  // The answer to a whole request.
  virtual HttpResponse Serve(HttpRequest& req) const = 0;
};

template <class T>
HttpResponse JsonResponse(const T& record, int status = 200) {
  return HttpResponse{.status = status, .body = base::json::Encode(record)};
}

// {"error": text} with the status.
HttpResponse ErrorReply(int status, std::string text);

// The request body as a record; an empty body is the empty record.
template <class T>
base::Result<T> DecodeBody(const HttpRequest& req) {
  if (req.body.empty()) return T{};
  return base::json::Decode<T>(req.body);
}

// 400 with the decoding failure, for a body that DecodeBody refused.
HttpResponse BadJson(const base::Error& err);

}  // namespace tarn::httpserve
