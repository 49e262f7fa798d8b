#include "internal/client/localapi/routes.h"

namespace tarn::client {

base::Result<boost::json::value> ParseFirstValue(std::string_view body) {
  boost::json::stream_parser parser;
  boost::system::error_code ec;
  const size_t used = parser.write_some(body.data(), body.size(), ec);
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec || !parser.done()) {
    return base::Fail(base::Errorf("local API: invalid JSON: {}",
                                   ec ? ec.message() : std::string("no value")));
  }
  (void)used;  // what follows the first value is not read
  return parser.release();
}

RouteRequest::~RouteRequest() {
  if (cancel_) cancel_();
}

const base::Context& RouteRequest::Context() {
  if (!ctx_) {
    if (time_limit_) {
      auto [ctx, cancel] = base::WithTimeout(call.Context(), *time_limit_, clock_);
      ctx_ = std::move(ctx);
      cancel_ = std::move(cancel);
    } else {
      ctx_ = call.Context();
    }
  }
  return *ctx_;
}

ApiHandler ApiRoutes::Wrap(RouteFn fn, RouteOptions opts) const {
  return [fn = std::move(fn), opts, &clock = clock_](ApiCall& call) -> ApiReply {
    RouteRequest request(call, opts.time_limit, clock);
    return fn(request);
  };
}

void ApiRoutes::Get(std::string path, RouteFn fn, RouteOptions opts) {
  router_.Handle("GET", std::move(path), Wrap(std::move(fn), opts), opts.access);
}

void ApiRoutes::Post(std::string path, RouteFn fn, RouteOptions opts) {
  router_.Handle("POST", std::move(path), Wrap(std::move(fn), opts), opts.access);
}

void ApiRoutes::Handle(std::string method, std::string path, ApiHandler handler,
                       std::optional<Access> access) {
  router_.Handle(std::move(method), std::move(path), std::move(handler), access);
}

}  // namespace tarn::client
