// The window's one way out: an HTTP proxy on loopback that the web view must use for every
// request (page loads, fetch, XHR, WebSocket). It forwards only to the service's address, and
// only over a connection that the system names the service's (the administrator's, or this
// user's own program): the check is made for each connection before a byte is sent, so when
// the service stops and another account's program takes its address, what the page sends
// next (a polled status, a typed password) reaches nobody. It serves only callers of this
// program's own account, since through it another account would call the service as this
// user.
//
// A request for the service goes on as it came (the service reads the full address in its
// request line), a CONNECT to the service's address becomes a tunnel, anything else is
// refused with 403. A connection whose listener is not the service's is closed unanswered,
// and `on_not_the_service` is called (from the gate's task) so that the window can drop the
// page.
//
// Thread-safety: the gate serves each connection on a task of its own; Start and the
// destructor belong to one thread. The callback may run on any of the gate's tasks until the
// destructor has returned.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/base/error.h"

namespace tarn::app {

class ServiceGate {
 public:
  // Connections served at once; more are closed at once.
  static constexpr int kMaxConnections = 64;

  // Listens on a free port of 127.0.0.1 for the window, forwarding to `service_address`
  // (host:port, as the page's own address has it).
  static base::Result<std::unique_ptr<ServiceGate>> Start(std::string service_address,
                                                          std::function<void()> on_not_the_service);
  ~ServiceGate();
  ServiceGate(const ServiceGate&) = delete;
  ServiceGate& operator=(const ServiceGate&) = delete;

  // The proxy's address for the web view: "http://127.0.0.1:PORT".
  std::string ProxyUri() const;

  struct Shared;

 private:
  explicit ServiceGate(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

}  // namespace tarn::app
