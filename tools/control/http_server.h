// The HTTP/1.1 server of tarnex-control on Boost.Beast: plain or TLS on one listening
// address, keep-alive, a request body limit, and filters that may hold or replace an answer
// before the route table sees the request (the test interface scripts faults through them).
// Filters may be added at any time; the server runs on the threads of its io_context.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "tools/control/http.h"

namespace tarn::controlserver {

struct HttpServerOptions {
  std::string listen;    // host:port, [v6]:port or :port; port 0 picks a free one
  std::string tls_cert;  // PEM certificate chain; with tls_key, the server speaks HTTPS
  std::string tls_key;
  size_t max_body = 32 << 20;
  base::LogFn log;
};

// What a filter decides for one request: wait, then answer with `answer` or, without one,
// with what the handler answers.
struct FilterAction {
  base::Duration delay{};
  std::optional<HttpResponse> answer;
};
using Filter = std::function<FilterAction(const HttpRequest&)>;

class HttpServer {
 public:
  using RequestHandler = std::function<HttpResponse(HttpRequest&)>;

  // Binds the address and starts accepting on io's threads.
  static base::Result<std::unique_ptr<HttpServer>> Listen(boost::asio::io_context& io,
                                                          HttpServerOptions opts,
                                                          RequestHandler handler);
  ~HttpServer();

  void AddFilter(Filter filter);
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

}  // namespace tarn::controlserver
