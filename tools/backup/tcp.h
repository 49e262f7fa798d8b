// Plain TCP for tarnex-backup: a dial for the store protocol's client and a listener for its
// server, both over the system's sockets and both giving base::Stream connections. The
// listener tells the address of each caller, which the server's authorisation judges.
// Safe from any thread; Accept may wait in one task while Close comes from another.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/backup/server.h"
#include "internal/base/context.h"
#include "internal/base/stream.h"

namespace tarn::tools {

// A TCP connection to host:port, given up after 10 s or when ctx ends.
base::Result<std::shared_ptr<base::Stream>> DialTCP(const base::Context& ctx, std::string_view host,
                                                    uint16_t port);

class TCPListener {
 public:
  // Listens on "address:port" ("[v6]:port" for IPv6); port 0 picks a free one.
  static base::Result<std::unique_ptr<TCPListener>> Listen(std::string_view address);
  ~TCPListener();

  // The next connection and its caller's address; fails with the context's error.
  base::Result<backup::StoreConn> Accept(const base::Context& ctx);
  // The address listened on, with the port bound.
  const std::string& Addr() const { return addr_; }

 private:
  TCPListener(int fd, std::string addr) : fd_(fd), addr_(std::move(addr)) {}
  int fd_;
  std::string addr_;
};

}  // namespace tarn::tools
