// The UAPI socket: the device's configuration text served on a Unix socket, so standard
// WireGuard tools ("wg show", "wg set") can read and change it. A client writes "get=1" or
// "set=1" and its lines, ended by a blank line; the answer ends with "errno=N" and a blank
// line. Only root may connect (the socket is 0600). Thread-safe; Close ends every connection.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/wireguard/device.h"

namespace tarn::wireguard {

// "/var/run/wireguard/NAME.sock"
std::string UapiSocketPath(std::string_view interface_name);

// The longest request a connection may send: room for hundreds of thousands of allowed
// IPs, and a bound on what one connection makes the server hold. A longer one is logged and
// its connection closed.
inline constexpr size_t kUapiMaxRequestBytes = 16 << 20;

class UapiServer {
 public:
  // Listens on `path`, replacing a stale socket; fails when a live one answers there.
  static base::Result<std::unique_ptr<UapiServer>> Listen(
      std::string path, std::shared_ptr<Device> device, base::LogFn log = {},
      size_t max_request_bytes = kUapiMaxRequestBytes);
  ~UapiServer();
  // Stops listening, ends the connections and removes the socket file. Idempotent.
  void Close();
  const std::string& Path() const;

  struct State;

 private:
  explicit UapiServer(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace tarn::wireguard
