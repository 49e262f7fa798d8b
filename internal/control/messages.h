// Request and reply bodies of registration, the sync poll (map), logout, rename and the error
// body that the control server writes. Plain values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/control/antivirus.h"
#include "internal/control/backup.h"
#include "internal/control/node.h"
#include "internal/control/pin.h"
#include "internal/control/service.h"
#include "internal/control/session.h"

namespace tarn::control {

// The plan tier of a PC registered without an account.
inline constexpr std::string_view kAnonymousTier = "anonymous";

struct RegisterRequest {
  std::string node_token;
  std::string email;
  std::string password;
  bool anonymous = false;
  std::string device_name;
  std::string public_key;
  std::string os;
  std::string version;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("node_token", self.node_token, json::kOmitEmpty);
    v("email", self.email, json::kOmitEmpty);
    v("password", self.password, json::kOmitEmpty);
    v("anonymous", self.anonymous, json::kOmitEmpty);
    v("device_name", self.device_name);
    v("public_key", self.public_key);
    v("os", self.os);
    v("version", self.version);
  }
};

struct Plan {
  std::string tier;

  bool operator==(const Plan&) const = default;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("tier", self.tier);
  }
};

struct RegisterResponse {
  std::string node_token;
  std::string email;
  Node node;
  Network network;
  std::vector<Node> peers;
  Relay relay;
  int64_t poll_seconds = 0;  // 0 or less: 15 s
  Plan plan;

  bool operator==(const RegisterResponse&) const = default;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("node_token", self.node_token);
    v("email", self.email, json::kOmitEmpty);
    v("node", self.node);
    v("network", self.network);
    v("peers", self.peers);
    v("relay", self.relay);
    v("poll_seconds", self.poll_seconds);
    v("plan", self.plan);
  }
};

struct MapRequest {
  // Unset (null) while the transport is not running; set, and [] when it has none, while it runs.
  std::optional<std::vector<std::string>> endpoints;
  std::string version;
  int64_t exit = 0;
  bool store = false;
  bool share = false;
  uint32_t via = 0;
  bool remote = false;
  std::vector<Service> services;
  std::optional<BackupReport> backup;
  std::optional<AVReport> antivirus;
  int64_t av_done = 0;
  std::optional<PINProof> pin;

  bool operator==(const MapRequest&) const = default;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("endpoints", self.endpoints);
    v("version", self.version);
    v("exit", self.exit, json::kOmitEmpty);
    v("store", self.store, json::kOmitEmpty);
    v("share", self.share, json::kOmitEmpty);
    v("via", self.via, json::kOmitEmpty);
    v("remote", self.remote, json::kOmitEmpty);
    v("services", self.services, json::kOmitEmpty);
    v("backup", self.backup, json::kOmitEmpty);
    v("antivirus", self.antivirus, json::kOmitEmpty);
    v("av_done", self.av_done, json::kOmitEmpty);
    v("pin", self.pin, json::kOmitEmpty);
  }
};

struct MapResponse {
  Node node;
  Network network;
  std::vector<Node> peers;
  Relay relay;
  int64_t poll_seconds = 0;
  std::optional<AVCommand> av_command;
  std::vector<Session> sessions;
  std::string latest;  // the newest program version the server knows
  // Wrong PINs typed for this PC by Tarn ID since its PIN was last made.
  int64_t wrong_pins = 0;

  bool operator==(const MapResponse&) const = default;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("node", self.node);
    v("network", self.network);
    v("peers", self.peers);
    v("relay", self.relay);
    v("poll_seconds", self.poll_seconds);
    v("av_command", self.av_command, json::kOmitEmpty);
    v("sessions", self.sessions, json::kOmitEmpty);
    v("latest", self.latest, json::kOmitEmpty);
    v("wrong_pins", self.wrong_pins, json::kOmitEmpty);
  }
};

// The body of an anonymous PC's logout that keeps it registered; a plain logout has none.
struct LogoutRequest {
  bool anonymous = false;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("anonymous", self.anonymous, json::kOmitEmpty);
  }
};

struct RenameRequest {
  std::string name;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("name", self.name);
  }
};

struct ErrorResponse {
  std::string error;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("error", self.error);
  }
};

}  // namespace tarn::control
