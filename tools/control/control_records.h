// The records that tarnex-control keeps: accounts, networks, nodes, remote-desktop sessions,
// escrowed backup keys and pending antivirus commands, with the few counters that belong to
// none of them, and the state file that lists them all. The members that JsonFields lists are
// saved; the rest (when a node was last seen, its PIN proof) live in memory only.
// Plain values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/control/antivirus.h"
#include "internal/control/backup.h"
#include "internal/control/node.h"
#include "internal/control/pin.h"
#include "internal/control/service.h"

namespace tarn::controlserver {

namespace json = base::json;

struct Account {
  std::string email;
  std::string password_hash;
  uint32_t network_id = 0;
  bool closed = false;  // no longer among the server's accounts: its nodes are refused

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("email", self.email);
    v("password_hash", self.password_hash);
    v("network_id", self.network_id);
    v("closed", self.closed, json::kOmitEmpty);
  }
};

struct NetworkEntry {
  uint32_t id = 0;
  std::string name;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("id", self.id);
    v("name", self.name);
  }
};

// Whether a node last seen then (the zero time: never) counts as online now.
inline bool SeenWithin(base::Time last_seen, base::Time now, base::Duration window) {
  return !base::IsZero(last_seen) && now - last_seen <= window;
}

struct NodeEntry {
  uint32_t id = 0;
  std::string name;
  std::string ip;
  std::string public_key;
  std::string os;
  std::string version;
  std::string tarn_id;
  std::string account;  // the account's e-mail; empty for an anonymous node
  uint32_t network_id = 0;
  std::string token_hash;
  std::string relay_token_hash;
  base::Time registered;
  // What the node reported in its last map request.
  std::vector<std::string> endpoints;
  std::vector<control::Service> services;
  bool backup_store = false;
  bool share_net = false;
  bool remote = false;
  int64_t exit = 0;
  uint32_t via = 0;
  std::optional<control::BackupReport> backup;
  std::optional<control::AVReport> antivirus;
  int64_t av_done = 0;
  // Memory only.
  base::Time last_seen;
  std::optional<control::PINProof> pin;
  int wrong_pins = 0;  // wrong PINs typed against the current proof

  bool Anonymous() const { return account.empty(); }
  // Whether it was seen within the window before now.
  bool Online(base::Time now, base::Duration online_window) const {
    return SeenWithin(last_seen, now, online_window);
  }
  // The node as replies describe it; online as above.
  control::Node View(base::Time now, base::Duration online_window) const;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("id", self.id);
    v("name", self.name);
    v("ip", self.ip);
    v("public_key", self.public_key);
    v("os", self.os);
    v("version", self.version);
    v("tarn_id", self.tarn_id);
    v("account", self.account, json::kOmitEmpty);
    v("network_id", self.network_id);
    v("token_hash", self.token_hash);
    v("relay_token_hash", self.relay_token_hash);
    v("registered", self.registered);
    v("endpoints", self.endpoints, json::kOmitEmpty);
    v("services", self.services, json::kOmitEmpty);
    v("backup_store", self.backup_store, json::kOmitEmpty);
    v("share_net", self.share_net, json::kOmitEmpty);
    v("remote", self.remote, json::kOmitEmpty);
    v("exit", self.exit, json::kOmitEmpty);
    v("via", self.via, json::kOmitEmpty);
    v("backup", self.backup, json::kOmitEmpty);
    v("antivirus", self.antivirus, json::kOmitEmpty);
    v("av_done", self.av_done, json::kOmitEmpty);
  }
};

struct SessionEntry {
  int64_t id = 0;
  uint32_t viewer = 0;  // node ids
  uint32_t host = 0;
  bool guest = false;  // granted by Tarn ID and PIN to a viewer outside the host's network
  base::Time until;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("id", self.id);
    v("viewer", self.viewer);
    v("host", self.host);
    v("guest", self.guest);
    v("until", self.until);
  }
};

// Kept with the account, so that its other devices can still open the backups of a device
// that has left.
struct EscrowedKey {
  std::string account;
  uint32_t node_id = 0;
  std::string name;
  std::string key;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("account", self.account);
    v("node_id", self.node_id);
    v("name", self.name);
    v("key", self.key);
  }
};

struct PendingAVCommand {
  uint32_t node_id = 0;
  control::AVCommand command;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("node_id", self.node_id);
    v("command", self.command);
  }
};

// The counters and settings that belong to no other record.
struct StateMeta {
  uint32_t next_node_id = 1;
  uint32_t next_network_id = 1;
  int64_t next_session_id = 1;
  int64_t next_av_command_id = 1;
  uint32_t anonymous_network_id = 0;  // the network of PCs without an account; 0 until made
  std::string latest;  // the newest program version, when set through the test interface

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("next_node_id", self.next_node_id);
    v("next_network_id", self.next_network_id);
    v("next_session_id", self.next_session_id);
    v("next_av_command_id", self.next_av_command_id);
    v("anonymous_network_id", self.anonymous_network_id);
    v("latest", self.latest, json::kOmitEmpty);
  }
};

// The state file: the counters' members, then one list per kind of record.
struct StateFile {
  StateMeta meta;
  std::vector<Account> accounts;
  std::vector<NetworkEntry> networks;
  std::vector<NodeEntry> nodes;
  std::vector<SessionEntry> sessions;
  std::vector<EscrowedKey> backup_keys;
  std::vector<PendingAVCommand> av_commands;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    StateMeta::JsonFields(self.meta, v);  // written flat, as the first members
    v("accounts", self.accounts);
    v("networks", self.networks);
    v("nodes", self.nodes);
    v("sessions", self.sessions);
    v("backup_keys", self.backup_keys);
    v("av_commands", self.av_commands);
  }
};

}  // namespace tarn::controlserver
