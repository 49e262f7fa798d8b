// Watches the PC's network settings: calls back whenever an address, a route or a link of the
// system changes (an address given or taken away, a default route put back, an adapter going
// down and up), so that what depends on them is checked at once rather than on a timer. It
// says only that something changed; the caller looks at what it needs. Only changes after
// Start are reported, in the network namespace of the thread that starts it.
//
// Its own task reads the system's notifications and calls `changed` there; Stop (or the
// destructor) ends and joins it, and may be called from any thread but that task.
#pragma once

#include <functional>
#include <memory>

#include "internal/base/error.h"

namespace tarn::netcfg {

class NetworkWatch {
 public:
  static base::Result<std::unique_ptr<NetworkWatch>> Start(std::function<void()> changed);
  ~NetworkWatch();
  NetworkWatch(const NetworkWatch&) = delete;
  NetworkWatch& operator=(const NetworkWatch&) = delete;

  void Stop();

  struct State;

 private:
  explicit NetworkWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace tarn::netcfg
