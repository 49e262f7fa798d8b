// Backup records of the control protocol: the report a PC sends with each sync while backup is
// on (BackupReport) and the escrow of backup keys (BackupKey, BackupKeyList,
// BackupKeyRequest). Plain values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/time.h"

namespace tarn::control {

namespace json = base::json;

struct BackupReport {
  uint32_t target = 0;  // node id of the device that keeps the backups; 0 for a folder
  std::string local;
  base::Time time;  // start of the last run
  bool ok = false;
  std::string error;
  int64_t files = 0;
  int64_t bytes = 0;
  bool checked = false;  // the changes went through the ransomware detector
  std::string alert;     // "ransomware" or "threat"
  base::Time alert_since;
  std::vector<std::string> alert_reasons;
  int64_t lock_days = 0;

  bool operator==(const BackupReport&) const = default;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("target", self.target);
    v("local", self.local, json::kOmitEmpty);
    v("time", self.time);
    v("ok", self.ok);
    v("error", self.error, json::kOmitEmpty);
    v("files", self.files);
    v("bytes", self.bytes);
    v("checked", self.checked, json::kOmitEmpty);
    v("alert", self.alert, json::kOmitEmpty);
    v("alert_since", self.alert_since);
    v("alert_reasons", self.alert_reasons, json::kOmitEmpty);
    v("lock_days", self.lock_days, json::kOmitEmpty);
  }
};

struct BackupKey {
  uint32_t node_id = 0;
  std::string name;
  std::string key;

  bool operator==(const BackupKey&) const = default;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("node_id", self.node_id);
    v("name", self.name);
    v("key", self.key);
  }
};

struct BackupKeyList {
  std::vector<BackupKey> keys;

  bool operator==(const BackupKeyList&) const = default;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("keys", self.keys);
  }
};

struct BackupKeyRequest {
  std::string key;
  std::string name;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("key", self.key);
    v("name", self.name);
  }
};

}  // namespace tarn::control
