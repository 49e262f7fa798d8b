// Public-server records of the control protocol: the locations (Exit, ExitList), the choice
// (ExitConnectRequest) and the tunnel configuration the server answers with (ExitConfig).
// Plain values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/json.h"

namespace tarn::control {

namespace json = base::json;

struct Exit {
  int64_t id = 0;
  std::string country_code;  // ISO 3166-1 alpha-2
  std::string city;

  bool operator==(const Exit&) const = default;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("id", self.id);
    v("country_code", self.country_code);
    v("city", self.city);
  }
};

struct ExitList {
  std::vector<Exit> exits;

  bool operator==(const ExitList&) const = default;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("exits", self.exits);
  }
};

struct ExitConnectRequest {
  int64_t id = 0;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("id", self.id);
  }
};

struct ExitConfig {
  Exit exit;
  std::string private_key;  // the node's key for this tunnel, base64
  std::vector<std::string> addresses;
  std::vector<std::string> dns;
  int64_t mtu = 0;
  std::string peer_public_key;
  std::string preshared_key;
  std::string endpoint;  // host:port
  std::vector<std::string> allowed_ips;
  int64_t keepalive = 0;  // a suggestion only; the node keeps its own

  bool operator==(const ExitConfig&) const = default;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("exit", self.exit);
    v("private_key", self.private_key);
    v("addresses", self.addresses);
    v("dns", self.dns);
    v("mtu", self.mtu, json::kOmitEmpty);
    v("peer_public_key", self.peer_public_key);
    v("preshared_key", self.preshared_key, json::kOmitEmpty);
    v("endpoint", self.endpoint);
    v("allowed_ips", self.allowed_ips);
    v("keepalive", self.keepalive, json::kOmitEmpty);
  }
};

}  // namespace tarn::control
