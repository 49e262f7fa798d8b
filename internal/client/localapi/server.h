// The local API's HTTP/1.1 server on Boost.Beast: one listening TCP address, keep-alive, each
// request served in a task of its own by one handler (the guard around the route table).
// Request headers must arrive within a time-out; a body, and a reply on its way out, must keep
// a pace; nothing else is timed, since routes may run for minutes and a remote view for a
// whole session. Connections are bounded by account, which the server names at accept: the
// administrator, the service's own account and the user at the screen each have a share of
// their own, so that nobody else can crowd them out, and every other account together a small
// one. In a share that is full, a connection that has not sent a whole request (idle between
// two, or still sending one) makes room for a new one; one that finds no room, or no task to
// serve it, hears 503. A request whose headers pass what the HTTP library can hold hears 431,
// and its connection alone ends. A request's context ends when its caller disconnects. Close
// is graceful: the listener and idle connections close at once, requests in progress get a
// grace period, and what still runs after it is left to finish on its own.
//
// Thread-safety: Address and Close may be called from any task; Close more than once.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/client/localapi/caller.h"
#include "internal/client/localapi/http.h"
#include "internal/httpserve/request_reading.h"
#include "internal/httpserve/time_limits.h"

namespace tarn::client {

struct ApiServerOptions {
  // From the start of a request (on a new connection: from its accept) until its header is
  // complete.
  base::Duration header_timeout = std::chrono::seconds(5);
  // How long Close waits for requests in progress.
  base::Duration close_grace = std::chrono::seconds(2);
  // At most what the HTTP library can hold.
  size_t max_header_bytes = httpserve::kMaxHeaderBytes;
  // Of a request's body, and of a reply while the caller takes it.
  httpserve::Pace pace{.grace = std::chrono::seconds(5), .bytes_per_second = 64 << 10};
  // Names the account at the other end of a new connection; none: through the system.
  FindCallerFn find_caller;
  // Times the limits above.
  base::Clock* clock = &base::RealClock();
  base::LogFn log;  // a connection dropped for an error of the HTTP library
};

class ApiServer {
 public:
  // Listens on the address (host:port, [v6]:port; port 0 picks a free one) and serves. A
  // failure to listen is returned and nothing else happens.
  static base::Result<std::unique_ptr<ApiServer>> Listen(std::string_view address,
                                                         ApiHandler handler,
                                                         ApiServerOptions opts = {});
  ~ApiServer();  // closes
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  // The address as bound, such as "127.0.0.1:41821".
  const std::string& Address() const;
  // Stops serving: see above. Connections taken over by a WebSocket are not waited for.
  void Close();

  struct Impl;

 private:
  explicit ApiServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarn::client
