// A WireGuard device: peers, sessions and the data plane between one layer-3 adapter and one
// UDP transport, configured only through the configuration text (IpcSet/IpcGet, the same
// key=value lines the UAPI socket carries).
//
// The device owns its adapter and transport and closes both in Close. It starts down; Up
// opens the transport. Every member is safe to call from any thread; configuration
// operations are serialised.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/wireguard/adapter.h"
#include "internal/wireguard/crypto.h"
#include "internal/wireguard/transport.h"

namespace tarn::wireguard {

// The device's log sinks; either may be empty.
struct Logger {
  base::LogFn verbose;
  base::LogFn error;
};

struct DeviceOptions {
  Logger logger;
  // The time source of every protocol timer; the machine's clock when null.
  base::Clock* clock = nullptr;
  // Threads that encrypt and decrypt; 0 means one per processor.
  size_t crypto_workers = 0;
};

// The errno value a failed configuration operation answers with, as the detail of its error.
struct IpcErrno {
  int code = 0;
};

class DeviceCore;

class Device {
 public:
  Device(std::shared_ptr<Adapter> adapter, std::shared_ptr<Transport> transport,
         DeviceOptions options = {});
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Opens the transport on the configured port and starts the peers.
  base::Result<void> Up();
  // Closes the transport; peers keep their configuration.
  base::Result<void> Down();
  // Takes the device down for good and closes the adapter and the transport. Idempotent.
  void Close();
  bool IsClosed() const;

  // Applies a set text. Lines are applied in order; the first bad line ends the operation
  // with an error whose IpcErrno detail is the errno to answer, and the lines before it stay
  // applied.
  base::Result<void> IpcSet(std::string_view text);
  // The get text, without the closing errno line.
  base::Result<std::string> IpcGet();
  // When each peer's last handshake completed, on the clock's monotonic reading (the get
  // text carries the wall-clock time, which only tells a person when). Zero: none yet.
  std::map<Key, base::MonoTime> HandshakeReadings();

 private:
  std::shared_ptr<DeviceCore> core_;
};

// The errno a configuration error carries (EIO when it carries none).
int IpcErrnoOf(const base::Error& err);

}  // namespace tarn::wireguard
