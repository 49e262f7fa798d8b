// An HTTP/1.1 server on Boost.Beast: plain or TLS on one listening address, keep-alive, and
// filters that may hold or replace an answer before the service sees the request (a test
// interface scripts faults through them).
//
// What a client may make the server hold is bounded: a request's body is read only after its
// headers passed the service's plan for it, only up to the plan's limit, and only while it
// keeps the body pace (time_limits.h); the bodies of all requests in flight share one memory
// budget, part of which is kept for requests whose caller the service vouched for (a valid
// token), each token and each caller address within a share of it (body_budget.h); a body
// past its share is read as one nobody vouched for. Connections are bounded in all and per
// caller address, an IPv6 one by its /64 (connection_bound.h, address_key.h): the
// longest idle one, then the one longest waiting for the rest of a body that nobody vouched
// for, makes room for a new one, and a new one hears 503 when none of those is left. A request
// the parser refuses (headers past their limit, not HTTP) is answered 431 or 400 and ends its
// connection alone. A failed accept (no descriptor left) waits on the clock before the next,
// doubling the pause up to a second. Filters may be added at any time; the server runs on the
// threads of its io_context, which run it through RunServing (serving_thread.h).
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/httpserve/http.h"
#include "internal/httpserve/time_limits.h"

namespace tarn::httpserve {

struct HttpLimits {
  size_t max_connections = 0;  // 0: what the process's descriptor limit allows
  // From one caller address (an IPv6 one by its /64); 0: no bound of its own.
  size_t max_per_address = 0;
  size_t max_body_memory = 64 << 20;  // bytes of request bodies held at once
  // Of max_body_memory, what only requests whose caller the service vouched for may take.
  size_t reserved_body_memory = 0;
  // The body memory that the requests of one credential may hold as vouched for, and that
  // one caller address may hold, vouched and not each (body_budget.h); 0: no share of its own.
  size_t body_share_per_caller = 0;
  size_t body_share_per_address = 0;
  Pace body_pace = kBodyPace;
};

struct HttpServerOptions {
  std::string listen;    // host:port, [v6]:port or :port; port 0 picks a free one
  std::string tls_cert;  // PEM certificate chain; with tls_key, the server speaks HTTPS
  std::string tls_key;
  HttpLimits limits;
  base::Clock* clock = &base::RealClock();  // paces the retries of failed accepts
  base::LogFn log;
  std::string server_name;  // the Server header of every answer; empty: none
  // Where accepted connections run, each on one of them in turn (one thread each keeps a
  // connection's work on one thread); empty: on the server's own io_context.
  std::vector<boost::asio::io_context*> connection_ios;
};

// What a filter decides for one request: wait, then answer with `answer` or, without one,
// with what the service answers.
struct FilterAction {
  base::Duration delay{};
  std::optional<HttpResponse> answer;
};
using Filter = std::function<FilterAction(const HttpRequest&)>;

class HttpServer {
 public:
  // Binds the address and starts accepting on io's threads. The service outlives the server.
  static base::Result<std::unique_ptr<HttpServer>> Listen(boost::asio::io_context& io,
                                                          HttpServerOptions opts,
                                                          const HttpService& service);
  ~HttpServer();

  // A filter that sees each whole request, body included, before the service answers it.
  void AddFilter(Filter filter);
  // A filter that sees each request's line and headers before the service's plan for it,
  // so that its answer stands for any request of the route; the body is not read then.
  void AddHeaderFilter(Filter filter);
  // The bound address, such as "127.0.0.1:43121".
  std::string Address() const;
  uint16_t Port() const;
  bool Tls() const;
  // Stops accepting; connections end with the io_context.
  void Close();

  struct Impl;

 private:
  explicit HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Splits "host:port", "[v6]:port" or ":port" into host and port.
base::Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view addr);

}  // namespace tarn::httpserve
