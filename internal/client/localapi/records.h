// The records of the local API that no other part owns: the request bodies of its routes and
// its small replies. The feature views (Status, the update, backup and antivirus views) and
// the control protocol's records that some routes take (Exit, Service) are their owners'.
// Plain values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/json.h"

namespace tarn::client {

namespace json = base::json;

struct LoginRequest {
  std::string server_url;  // empty: the service's default control server
  std::string email;
  std::string password;  // secret
  std::string device_name;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("server_url", self.server_url);
    v("email", self.email, json::kOmitEmpty);
    v("password", self.password, json::kOmitEmpty);
    v("device_name", self.device_name);
  }
};

struct ViaRequest {
  uint32_t id = 0;  // node id; 0: via off

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("id", self.id);
  }
};

struct SwitchRequest {
  bool enabled = false;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("enabled", self.enabled);
  }
};

struct PortRequest {
  int64_t port = 0;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("port", self.port);
  }
};

struct UnattendedRequest {
  std::string device;  // a node id, name or mesh address
  bool enabled = false;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("device", self.device);
    v("enabled", self.enabled);
  }
};

// The tray's remote-desktop agent: its loopback port and 16-byte token in hex.
struct AgentRegistration {
  int64_t port = 0;
  std::string token;  // secret

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("port", self.port);
    v("token", self.token);
  }
};

struct ConnectRequest {
  std::string tarn_id;
  std::string pin;  // secret

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("tarn_id", self.tarn_id);
    v("pin", self.pin);
  }
};

struct NameRequest {
  std::string name;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("name", self.name);
  }
};

struct AutoRequest {
  bool automatic = false;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("auto", self.automatic);
  }
};

// A restore of a backup snapshot.
struct RestoreRequest {
  uint32_t source = 0;  // node id whose backup it is; 0: this PC
  std::string snapshot;
  std::vector<std::string> paths;  // none: the whole snapshot
  std::string dest;                // empty: every file back to its place
  bool scan = false;               // check the files with the antivirus first

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("source", self.source);
    v("snapshot", self.snapshot);
    v("paths", self.paths);
    v("dest", self.dest);
    v("scan", self.scan);
  }
};

// {"ok": true}, with what went wrong on the way when the action still counts as done.
struct OKBody {
  bool ok = true;
  std::string warning;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("ok", self.ok);
    v("warning", self.warning, json::kOmitEmpty);
  }
};

// The error record of every failed route.
struct ErrorBody {
  std::string error;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("error", self.error);
  }
};

// The answer of POST /remote/connect.
struct ConnectReply {
  int64_t session = 0;
  std::string name;  // the other PC's

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("session", self.session);
    v("name", self.name);
  }
};

}  // namespace tarn::client
