// A shared program (Service): a TCP port of the node's mesh address forwarded to a port of
// this PC or of one IPv4 device of its office network, with the rules that decide which
// programs a user may publish and how their addresses are written. Pure functions over plain
// values; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace tarn::control {

namespace json = base::json;

// Ports the node uses itself on its mesh address: the backup store and remote desktop.
inline constexpr int64_t kBackupStorePort = 41822;
inline constexpr int64_t kRemoteDesktopPort = 41823;
// The port of the service's local API on this PC's loopback address.
inline constexpr int64_t kLocalApiPort = 41821;

struct Service {
  std::string name;
  int64_t port = 0;
  std::string scheme;       // "", "http", "https" or "printer"
  std::string host;         // the office device's IPv4 address; empty means this PC
  int64_t target_port = 0;  // 0: the same as port

  // Where the node connects for this program, as host:port.
  std::string Target() const;
  // How the program is shown to users, for the given mesh address.
  std::string Address(std::string_view ip) const;

  bool operator==(const Service&) const = default;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("name", self.name);
    v("port", self.port);
    v("scheme", self.scheme, json::kOmitEmpty);
    v("host", self.host, json::kOmitEmpty);
    v("target_port", self.target_port, json::kOmitEmpty);
  }
};

// The service in its canonical form, or the first rule it breaks as a sentence for the user.
// A program on this PC may not be forwarded to a port of the service itself: the fixed ports
// and `local_api_port`, where this PC's local API listens.
base::Result<Service> NormalizeService(const Service& in, int64_t local_api_port = kLocalApiPort);

}  // namespace tarn::control
