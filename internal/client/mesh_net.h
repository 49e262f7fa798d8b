// TCP on mesh addresses: the connections and listeners that remote desktop and backup use on
// the node's own mesh address, over the system's sockets or, in user-space mode, over the
// daemon's own network stack (through the hooks of Config).
//
// Thread-safety: a listener's Accept may run in several tasks at once, and Close may come
// from any task: it ends a waiting Accept, which then fails with ErrListenerClosed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/stream.h"

namespace tarn::client {

inline constexpr base::ErrorKind ErrListenerClosed{"use of closed network connection"};

// The most a system dial of a mesh address waits for the connection.
inline constexpr base::Duration kMeshDialLimit = std::chrono::seconds(10);

using MeshConn = std::shared_ptr<base::Stream>;

// An accepted connection and its caller's address:port.
struct MeshCaller {
  MeshConn conn;
  std::string remote;
};

class MeshListener {
 public:
  virtual ~MeshListener() = default;
  // Waits for the next connection; fails with the context's error or ErrListenerClosed.
  virtual base::Result<MeshConn> Accept(const base::Context& ctx) = 0;
  // The same with the caller's address (RemoteAddrOf); empty when the stream cannot tell.
  base::Result<MeshCaller> AcceptCaller(const base::Context& ctx);
  // Stops listening; later calls do nothing.
  virtual void Close() = 0;
  // The address listened on, as address:port (the port bound when 0 was asked for).
  virtual std::string Addr() const = 0;
};

// What an accepted connection also tells: the address of its other end.
class RemoteAddressed {
 public:
  virtual ~RemoteAddressed() = default;
  // address:port, with an IPv6 address in brackets.
  virtual std::string RemoteAddr() const = 0;
};

// The other end of an accepted connection; empty when the stream does not know it.
std::string RemoteAddrOf(const base::Stream& conn);

using TarnDialFn =
    std::function<base::Result<MeshConn>(const base::Context&, std::string_view ip, uint16_t port)>;
using TarnListenFn =
    std::function<base::Result<std::shared_ptr<MeshListener>>(std::string_view ip, uint16_t port)>;

// address:port, with an IPv6 address in brackets.
std::string JoinHostPort(std::string_view ip, uint16_t port);

// A TCP connection through the system's sockets, given up after `limit` or when ctx ends.
base::Result<MeshConn> DialSystemTCP(const base::Context& ctx, std::string_view ip,
                                     uint16_t port, base::Duration limit);
// The same with the connection's own address:port, for a caller that asks the system who is
// at the other end before it sends anything.
struct SystemConn {
  MeshConn conn;
  std::string local;
};
base::Result<SystemConn> DialSystemTCPFrom(const base::Context& ctx, std::string_view ip,
                                           uint16_t port, base::Duration limit);
// A TCP listener through the system's sockets.
base::Result<std::shared_ptr<MeshListener>> ListenSystemTCP(std::string_view ip, uint16_t port);

}  // namespace tarn::client
