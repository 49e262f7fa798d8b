// The status record: everything the user interfaces show about the service at one moment
// (sign-in and connection, this PC on the mesh, every peer with its path and traffic, and each
// feature's view), written as JSON with exactly these keys in this order. Plain values; safe
// to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/client/state_records.h"
#include "internal/control/exit.h"
#include "internal/control/node.h"
#include "internal/control/service.h"
#include "internal/engine/shared_tun.h"

namespace tarn::client {

// The words of Status::state.
inline constexpr std::string_view kStateNeedsLogin = "needs_login";
inline constexpr std::string_view kStateConnecting = "connecting";
inline constexpr std::string_view kStateDisconnected = "disconnected";
inline constexpr std::string_view kStateConnected = "connected";

// One node of the peer list with what the engine and the transport know of it.
struct PeerStatus {
  control::Node node;  // as the control server sent it; its members sit at the top level
  base::Time last_handshake;
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;
  bool connected = false;  // a handshake less than 180 s ago
  std::string path;        // "direct ip:port", "relay", "searching", "unknown"; empty: no mesh

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    control::Node::JsonFields(self.node, v);
    v("last_handshake", self.last_handshake);
    v("rx_bytes", self.rx_bytes);
    v("tx_bytes", self.tx_bytes);
    v("connected", self.connected);
    v("path", self.path);
  }
};

// The public server's view.
struct ExitStatus {
  control::Exit location;
  bool running = false;
  bool connected = false;
  std::string endpoint;
  base::Time since;
  base::Time last_handshake;
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;
  std::string error;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("location", self.location);
    v("running", self.running);
    v("connected", self.connected);
    v("endpoint", self.endpoint, json::kOmitEmpty);
    v("since", self.since);
    v("last_handshake", self.last_handshake);
    v("rx_bytes", self.rx_bytes);
    v("tx_bytes", self.tx_bytes);
    v("error", self.error, json::kOmitEmpty);
  }
};

// Via's view: the device whose network this PC uses.
struct ViaStatus {
  control::Node device;
  bool active = false;
  bool connected = false;
  base::Time since;
  base::Time last_handshake;
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;
  std::string error;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("device", self.device);
    v("active", self.active);
    v("connected", self.connected);
    v("since", self.since);
    v("last_handshake", self.last_handshake);
    v("rx_bytes", self.rx_bytes);
    v("tx_bytes", self.tx_bytes);
    v("error", self.error, json::kOmitEmpty);
  }
};

// Network sharing: the switch and the shared adapter's counters.
struct ShareStatus {
  bool enabled = false;
  engine::ShareStats stats;  // its members sit at the top level

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("enabled", self.enabled);
    engine::ShareStats::JsonFields(self.stats, v);
  }
};

// One shared program and its listener.
struct ServiceStatus {
  control::Service service;  // its members sit at the top level
  std::string address;
  int64_t flows = 0;
  int64_t total = 0;
  std::string error;
  bool direct = false;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    control::Service::JsonFields(self.service, v);
    v("address", self.address);
    v("flows", self.flows);
    v("total", self.total);
    v("error", self.error, json::kOmitEmpty);
    v("direct", self.direct, json::kOmitEmpty);
  }
};

struct FileShareStatus {
  bool supported = false;
  bool enabled = false;
  std::string error;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("supported", self.supported);
    v("enabled", self.enabled);
    v("error", self.error, json::kOmitEmpty);
  }
};

// In-app updates.
struct UpdateStatus {
  std::string current;
  std::string latest;
  bool available = false;
  bool supported = false;
  bool automatic = false;
  base::Time checked_at;
  std::string error;
  bool downloading = false;
  int64_t downloaded = 0;
  int64_t size = 0;
  bool installing = false;
  std::string note;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("current", self.current);
    v("latest", self.latest, json::kOmitEmpty);
    v("available", self.available);
    v("supported", self.supported);
    v("auto", self.automatic);
    v("checked_at", self.checked_at);
    v("error", self.error, json::kOmitEmpty);
    v("downloading", self.downloading);
    v("downloaded", self.downloaded);
    v("size", self.size);
    v("installing", self.installing);
    v("note", self.note, json::kOmitEmpty);
  }
};

// One live remote-desktop session.
struct SessionStatus {
  int64_t id = 0;
  std::string peer;  // the other PC's name
  uint32_t peer_id = 0;
  bool viewer = false;
  bool guest = false;
  base::Time until;
  std::string who;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("id", self.id);
    v("peer", self.peer);
    v("peer_id", self.peer_id);
    v("viewer", self.viewer);
    v("guest", self.guest);
    v("until", self.until);
    v("who", self.who, json::kOmitEmpty);
  }
};

struct RemoteStatus {
  bool enabled = false;
  bool ready = false;
  int64_t active = 0;
  bool signin = false;
  std::string pin;
  std::vector<RemoteGrant> unattended;
  std::vector<SessionStatus> sessions;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("enabled", self.enabled);
    v("ready", self.ready);
    v("active", self.active);
    v("signin", self.signin);
    v("pin", self.pin, json::kOmitEmpty);
    v("unattended", self.unattended, json::kOmitEmpty);
    v("sessions", self.sessions, json::kOmitEmpty);
  }
};

struct Status {
  std::string version;
  std::string state;  // one of the kState words
  bool logged_in = false;
  bool running = false;
  base::Time since;
  std::string relay_addr;
  bool relay_connected = false;
  std::string public_addr;
  std::vector<std::string> endpoints;
  std::string server_url;
  std::string email;
  control::Node node;
  control::Network network;
  std::string interface_name;
  std::vector<PeerStatus> peers;
  base::Time last_sync;
  std::string last_error;
  std::optional<ExitStatus> exit;
  std::optional<ViaStatus> via;
  ShareStatus share;
  std::string hostname;
  std::string internet_ip;
  base::Time internet_at;
  UpdateStatus update;
  RemoteStatus remote;
  std::optional<std::vector<ServiceStatus>> services;  // null without a State
  FileShareStatus file_share;
  std::string backup_alert;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("version", self.version);
    v("state", self.state);
    v("logged_in", self.logged_in);
    v("running", self.running);
    v("since", self.since);
    v("relay_addr", self.relay_addr, json::kOmitEmpty);
    v("relay_connected", self.relay_connected);
    v("public_addr", self.public_addr);
    v("endpoints", self.endpoints, json::kOmitEmpty);
    v("server_url", self.server_url);
    v("email", self.email, json::kOmitEmpty);
    v("node", self.node);
    v("network", self.network);
    v("interface", self.interface_name);
    v("peers", self.peers);
    v("last_sync", self.last_sync);
    v("last_error", self.last_error, json::kOmitEmpty);
    v("exit", self.exit, json::kOmitEmpty);
    v("via", self.via, json::kOmitEmpty);
    v("share", self.share);
    v("hostname", self.hostname);
    v("internet_ip", self.internet_ip, json::kOmitEmpty);
    v("internet_at", self.internet_at);
    v("update", self.update);
    v("remote", self.remote);
    v("services", self.services);
    v("file_share", self.file_share);
    v("backup_alert", self.backup_alert, json::kOmitEmpty);
  }
};

// The record without its secrets (the remote-desktop PIN), for those who may only look at it.
inline void DropSecrets(Status& s) { s.remote.pin.clear(); }

}  // namespace tarn::client
