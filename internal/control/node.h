// The control protocol's description of a device and of what it belongs to: Node, the Network
// and the Relay. The control server fills them; the node stores them in its state file and
// shows them in its status with exactly these keys. Plain values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/control/service.h"

namespace tarn::control {

struct Node {
  uint32_t id = 0;
  std::string name;
  std::string ip;          // mesh IPv4 address inside 100.64.0.0/10
  std::string public_key;  // WireGuard public key, base64
  std::string os;
  bool online = false;
  base::Time last_seen;
  bool exit_node = false;
  bool backup_store = false;
  bool share_net = false;
  bool remote = false;
  std::vector<std::string> endpoints;  // candidate UDP endpoints, address:port
  std::string tarn_id;
  std::vector<Service> services;

  bool operator==(const Node&) const = default;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("id", self.id);
    v("name", self.name);
    v("ip", self.ip);
    v("public_key", self.public_key);
    v("os", self.os);
    v("online", self.online);
    v("last_seen", self.last_seen);
    v("exit_node", self.exit_node);
    v("backup_store", self.backup_store);
    v("share_net", self.share_net);
    v("remote", self.remote);
    v("endpoints", self.endpoints, json::kOmitEmpty);
    v("tarn_id", self.tarn_id, json::kOmitEmpty);
    v("services", self.services, json::kOmitEmpty);
  }
};

struct Network {
  uint32_t id = 0;
  std::string name;
  std::string cidr;  // the mesh prefix, address/bits

  bool operator==(const Network&) const = default;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("id", self.id);
    v("name", self.name);
    v("cidr", self.cidr);
  }
};

struct Relay {
  std::string addr;   // UDP host:port
  std::string token;  // 16 bytes as 32 hexadecimal digits

  bool operator==(const Relay&) const = default;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("addr", self.addr);
    v("token", self.token);
  }
};

}  // namespace tarn::control
