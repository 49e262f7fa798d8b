// The persisted device state: this PC's identity in the mesh (server, keys, tokens, node,
// network, relay), the last peer list and every feature's choices, kept in "state.json" of
// the state folder beside its last good copy "state.json.bak".
//
// The file holds secrets (the private key, the node token, the relay token, the backup key):
// it is readable by its owner only, in a folder created for its owner only, and nothing here
// logs. A State is a plain value; the service's current State is read and changed only under
// the daemon's state lock, and every Save of it runs under that lock too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/client/state_records.h"
#include "internal/control/exit.h"
#include "internal/control/messages.h"
#include "internal/control/node.h"
#include "internal/control/service.h"
#include "internal/keys/keys.h"

namespace tarn::client {

inline constexpr std::string_view kStateFileName = "state.json";
inline constexpr std::string_view kBackupSuffix = ".bak";
inline constexpr std::string_view kTempSuffix = ".tmp";
// A state file that cannot be read is kept under its name with this and its time appended.
inline constexpr std::string_view kDamagedSuffix = ".damaged-";

// LoadState finds no state file at all: the PC has no identity yet.
inline constexpr base::ErrorKind ErrNoState{"no state file"};
// LoadState finds a state file but neither it nor its backup file reads: the PC has an
// identity that must not be replaced as if there were none.
inline constexpr base::ErrorKind ErrStateUnreadable{"the state file cannot be read"};

struct State {
  std::string server_url;  // as given; a trailing "/" is dropped only when a client is made
  std::string email;       // empty for an anonymous PC
  std::string device_name;
  std::string private_key;  // secret: standard base64 of 32 bytes
  std::string node_token;   // secret: the node's bearer token
  uint32_t node_id = 0;
  std::string node_ip;  // mesh address inside 100.64.0.0/10
  uint32_t network_id = 0;
  std::string network_name;
  std::string network_cidr;
  std::string relay_addr;   // address:port or host name:port
  std::string relay_token;  // secret: 16 bytes as 32 hexadecimal digits
  int64_t poll_seconds = 0;  // 0 or less: 15 s
  std::vector<control::Node> peers;
  bool anonymous = false;  // registered without an account
  std::string tarn_id;     // nine digits
  control::Exit exit;      // chosen public server; id 0 = none
  BackupSettings backup;
  StoreSettings backup_store;
  std::optional<BackupResult> last_backup;
  uint32_t via = 0;  // node id whose internet this PC uses; 0 = off
  bool share_off = false;
  bool remote_on = false;
  std::vector<RemoteGrant> remote_unattended;
  UpdateSettings update;
  std::vector<control::Service> services;
  bool file_share_on = false;

  // The private key, made and stored in `private_key` when there is none yet (not saved
  // here). A key that does not parse is an error and stays as it is.
  base::Result<keys::PrivateKey> EnsureKey();

  // Whether the State holds what every registration gives a PC: the control server, a usable
  // private key and a node token. A file without them ("{}", "null") is as damaged as one
  // that does not decode.
  base::Result<void> CheckIdentity() const;

  // Writes the whole State to the folder: a temporary file flushed to disk, the current file
  // kept as the backup file when it still reads, then the rename. An empty folder name
  // writes nothing. On failure "state.json" is as it was. A current file that does not read
  // (LoadState's rule) never replaces the backup file.
  base::Result<void> Save(std::string_view folder) const;

  // Takes a registration's identity, network, relay and peers; the features' keys stay.
  void ApplyRegister(const control::RegisterResponse& reply);

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("server_url", self.server_url);
    v("email", self.email, json::kOmitEmpty);
    v("device_name", self.device_name);
    v("private_key", self.private_key);
    v("node_token", self.node_token);
    v("node_id", self.node_id);
    v("node_ip", self.node_ip);
    v("network_id", self.network_id);
    v("network_name", self.network_name);
    v("network_cidr", self.network_cidr);
    v("relay_addr", self.relay_addr);
    v("relay_token", self.relay_token);
    v("poll_seconds", self.poll_seconds);
    v("peers", self.peers);
    v("anonymous", self.anonymous, json::kOmitEmpty);
    v("tarn_id", self.tarn_id, json::kOmitEmpty);
    v("exit", self.exit);
    v("backup", self.backup);
    v("backup_store", self.backup_store);
    v("last_backup", self.last_backup, json::kOmitEmpty);
    v("via", self.via);
    v("share_off", self.share_off);
    v("remote_on", self.remote_on);
    v("remote_unattended", self.remote_unattended, json::kOmitEmpty);
    v("update", self.update);
    v("services", self.services, json::kOmitEmpty);
    v("file_share_on", self.file_share_on, json::kOmitEmpty);
  }
};

// The state folder: TARNEX_STATE_DIR when set and not empty, else the system's folder for
// the service's state.
std::string DefaultStateDir();

// "state.json" in the folder.
std::string StatePath(std::string_view folder);

// The State of "state.json", else of its backup file; a file reads when it decodes and holds
// an identity (CheckIdentity). With neither file there: ErrNoState, the normal case of a PC
// without identity. A file that is there but does not read is kept under a second name with
// its time (kDamagedSuffix), never replacing a file: a "state.json" beside a backup file that
// reads, and both when neither reads; then the error (ErrStateUnreadable) is that of
// "state.json" (else of the backup file) followed by the names they are kept under. A start
// from the backup file is logged through `log`: which file, why, and where its copy is kept.
base::Result<State> LoadState(std::string_view folder, const base::LogFn& log = {});

// Removes the backup file, the temporary file and "state.json"; missing files are fine.
base::Result<void> Delete(std::string_view folder);

}  // namespace tarn::client
