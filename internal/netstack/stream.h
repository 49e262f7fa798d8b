// A TCP connection through the user-space stack, from a dial, a listener or a forwarded
// flow. Reads and writes wait as a system socket's would and give up when their context
// ends; CloseWrite sends the end of the stream while reading goes on.
//
// Thread-safety: any member from any thread; one reader and several writers may run at once
// (writes are serialised whole). Close wakes every waiting call, which then fails with
// ErrClosed. Dropping the last handle closes the connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "internal/base/context.h"
#include "internal/base/encoding.h"
#include "internal/base/error.h"
#include "internal/net/ip_addr.h"

namespace tarn::netstack {

class Stream {
 public:
  class Core;
  explicit Stream(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Waits for at least one byte and reads at most out.size(); 0 once the other side has
  // ended its stream. Data that arrived before a reset is read before the reset's error.
  base::Result<size_t> Read(const base::Context& ctx, std::span<uint8_t> out);
  // Writes all of data; when the context ends, what was queued already may still be sent.
  base::Result<void> Write(const base::Context& ctx, base::ByteView data);
  // Ends this side's stream after what was written (a FIN); reading goes on.
  base::Result<void> CloseWrite();
  // Ends the connection: gracefully when everything received was read, else with a reset.
  // Later calls do nothing.
  void Close();

  const net::AddrPort& LocalAddr() const;
  const net::AddrPort& RemoteAddr() const;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace tarn::netstack
