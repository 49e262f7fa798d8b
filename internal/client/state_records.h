// The records that features keep inside the State: backup settings and the last backup
// result, the backup store switch, unattended remote-desktop grants and automatic updates.
// Each feature reads and changes its own record under the daemon's state lock; the state file
// stores them with exactly these keys. Plain values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/backup/records.h"
#include "internal/base/json.h"
#include "internal/base/time.h"

namespace tarn::client {

namespace json = base::json;

// A user account of this PC by its id, with its name when it was recorded: the one who chose a
// backup setting, when not the administrator, so that the service does the file work of that
// setting as this account.
struct LocalUser {
  uint32_t uid = 0;
  std::string name;

  bool operator==(const LocalUser&) const = default;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("uid", self.uid);
    v("name", self.name);
  }
};

// How this PC backs itself up: where to, which folders, how often, and its backup key.
struct BackupSettings {
  bool enabled = false;
  uint32_t target = 0;  // node id of the device that keeps the backups; 0 with `local`
  std::string local;    // folder that keeps the backups
  std::vector<std::string> folders;
  std::string every;  // a duration text such as "1h"
  std::string key;    // secret: 32 bytes as 64 lower-case hexadecimal digits
  bool key_escrowed = false;
  std::vector<std::string> acked;  // acknowledged ransomware alerts, at most 20
  // Who chose these settings when not the administrator: the folders are read and a local
  // backup folder is written as this user. None: the service itself.
  std::optional<LocalUser> chosen_by;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("enabled", self.enabled);
    v("target", self.target);
    v("local", self.local, json::kOmitEmpty);
    v("folders", self.folders);
    v("every", self.every);
    v("key", self.key, json::kOmitEmpty);
    v("key_escrowed", self.key_escrowed);
    v("acked", self.acked, json::kOmitEmpty);
    v("chosen_by", self.chosen_by, json::kOmitEmpty);
  }
};

// Keeping other devices' backups on this PC.
struct StoreSettings {
  bool enabled = false;
  std::string path;
  int64_t lock_days = 0;  // 0: 14 days; negative: no lock
  // Who chose the folder when not the administrator: it is written as this user.
  std::optional<LocalUser> chosen_by;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("enabled", self.enabled);
    v("path", self.path);
    v("lock_days", self.lock_days, json::kOmitEmpty);
    v("chosen_by", self.chosen_by, json::kOmitEmpty);
  }
};

// The outcome of the last backup attempt; every attempt replaces it whole.
struct BackupResult {
  base::Time time;
  bool ok = false;
  std::string error;
  std::string snapshot;
  int64_t files = 0;
  int64_t bytes = 0;
  int64_t new_bytes = 0;
  int64_t skipped = 0;
  base::Duration duration{0};
  std::vector<backup::Skip> skips;  // the first few skipped files
  bool checked = false;
  std::optional<backup::Alert> alert;
  int64_t lock_days = 0;
  // The store's check, which reads every chunk back now and then: when the next is due, when
  // one last ran, and the damage it found ("chunk ...: reason"). Carried from result to result.
  base::Time store_check_due;
  base::Time store_checked;
  std::vector<std::string> store_damage;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("time", self.time);
    v("ok", self.ok);
    v("error", self.error, json::kOmitEmpty);
    v("snapshot", self.snapshot, json::kOmitEmpty);
    v("files", self.files);
    v("bytes", self.bytes);
    v("new_bytes", self.new_bytes);
    v("skipped", self.skipped);
    v("duration", self.duration);
    v("skips", self.skips, json::kOmitEmpty);
    v("checked", self.checked, json::kOmitEmpty);
    v("alert", self.alert, json::kOmitEmpty);
    v("lock_days", self.lock_days, json::kOmitEmpty);
    v("store_check_due", self.store_check_due, json::kOmitZero);
    v("store_checked", self.store_checked, json::kOmitZero);
    v("store_damage", self.store_damage, json::kOmitEmpty);
  }
};

// A device admitted to remote desktop without a PIN.
struct RemoteGrant {
  std::string key;  // the viewer's WireGuard public key as the control server gives it
  std::string name;

  bool operator==(const RemoteGrant&) const = default;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("key", self.key);
    v("name", self.name);
  }
};

struct UpdateSettings {
  bool automatic = false;  // install new versions without asking

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("auto", self.automatic);
  }
};

}  // namespace tarn::client
