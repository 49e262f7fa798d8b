// The records of the backup routes of the local API: the backup view (GET /backup and the
// answer of every backup action), the requests of the settings and the lists of browsing.
// Plain values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/backup/progress.h"
#include "internal/backup/records.h"
#include "internal/backup/restore.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/client/state_records.h"

namespace tarn::client {

// A device that keeps backups.
struct TargetView {
  uint32_t id = 0;
  std::string name;
  std::string ip;
  bool online = false;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("id", self.id);
    v("name", self.name);
    v("ip", self.ip);
    v("online", self.online);
  }
};

// The running backup: its progress and its start.
struct JobView {
  backup::Progress progress;
  base::Time since;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("phase", self.progress.phase);
    v("files", self.progress.files);
    v("bytes", self.progress.bytes);
    v("done", self.progress.done);
    v("sent", self.progress.sent);
    v("current", self.progress.current);
    v("since", self.since);
  }
};

// This PC's store for other devices' backups.
struct StoreView {
  bool enabled = false;
  std::string path;
  int64_t lock_days = 0;
  std::string default_path;
  int64_t lock = 14;  // the lock days in force
  bool listening = false;
  std::string error;
  int64_t sources = 0;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("enabled", self.enabled);
    v("path", self.path);
    v("lock_days", self.lock_days, json::kOmitEmpty);
    v("default_path", self.default_path);
    v("lock", self.lock);
    v("listening", self.listening);
    v("error", self.error, json::kOmitEmpty);
    v("sources", self.sources);
  }
};

// The running or last restore.
struct RestoreView {
  bool running = false;
  base::Time since;
  backup::Progress progress;
  std::optional<backup::RestoreResult> result;  // none while running
  std::string error;
  std::string dest;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("running", self.running);
    v("since", self.since);
    v("progress", self.progress);
    v("result", self.result, json::kOmitEmpty);
    v("error", self.error, json::kOmitEmpty);
    v("dest", self.dest, json::kOmitEmpty);
  }
};

struct BackupView {
  bool enabled = false;
  uint32_t target = 0;
  std::string local;
  std::string local_error;
  std::optional<std::vector<std::string>> folders = std::vector<std::string>{};
  std::string every = "1h";
  bool key_escrowed = false;
  bool network_up = false;
  std::optional<std::vector<TargetView>> targets = std::vector<TargetView>{};
  std::optional<JobView> running;
  std::optional<BackupResult> last;
  base::Time next;
  StoreView store;
  std::optional<RestoreView> restore;
  std::optional<backup::Alert> alert;
  std::optional<std::vector<std::string>> acked = std::vector<std::string>{};
  bool can_scan = false;
  std::string scanner;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("enabled", self.enabled);
    v("target", self.target);
    v("local", self.local);
    v("local_error", self.local_error, json::kOmitEmpty);
    v("folders", self.folders);
    v("every", self.every);
    v("key_escrowed", self.key_escrowed);
    v("network_up", self.network_up);
    v("targets", self.targets);
    v("running", self.running, json::kOmitEmpty);
    v("last", self.last, json::kOmitEmpty);
    v("next", self.next);
    v("store", self.store);
    v("restore", self.restore, json::kOmitEmpty);
    v("alert", self.alert, json::kOmitEmpty);
    v("acked", self.acked);
    v("can_scan", self.can_scan);
    v("scanner", self.scanner, json::kOmitEmpty);
  }
};

// The body of POST /backup/settings.
struct BackupRequest {
  bool enabled = false;
  uint32_t target = 0;
  std::string local;
  std::vector<std::string> folders;
  std::string every;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("enabled", self.enabled);
    v("target", self.target);
    v("local", self.local);
    v("folders", self.folders);
    v("every", self.every);
  }
};

// A device whose backups the place holds.
struct SourceView {
  uint32_t id = 0;
  std::string name;
  int64_t snapshots = 0;
  base::Time latest;
  bool this_pc = false;
  bool has_key = false;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("id", self.id);
    v("name", self.name);
    v("snapshots", self.snapshots);
    v("latest", self.latest);
    v("this", self.this_pc);
    v("has_key", self.has_key);
  }
};

// A folder or file of a snapshot.
struct EntryView {
  std::string name;
  std::string path;
  bool dir = false;
  int64_t size = 0;
  base::Time mod_time;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("name", self.name);
    v("path", self.path);
    v("dir", self.dir);
    v("size", self.size);
    v("mod_time", self.mod_time);
  }
};

}  // namespace tarn::client
