// A TCP listener on an interface's address. Connections complete their handshake in the stack
// and wait in a bounded queue until Accept takes them; beyond it, new ones are refused.
//
// Thread-safety: Accept may run in several threads at once; Close from any thread ends every
// waiting Accept with ErrClosed. Dropping the last handle closes the listener.
#pragma once

#include <memory>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/netstack/stream.h"
#include "internal/net/ip_addr.h"

namespace tarn::netstack {

class Listener {
 public:
  class Core;
  explicit Listener(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The next connection; fails with the context's error or ErrClosed.
  base::Result<std::shared_ptr<Stream>> Accept(const base::Context& ctx);
  // Stops listening and ends the connections nobody accepted yet. Later calls do nothing.
  void Close();
  // The address listened on, with the port bound when 0 was asked for.
  const net::AddrPort& Addr() const;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace tarn::netstack
