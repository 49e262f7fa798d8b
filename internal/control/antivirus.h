// Antivirus records of the control protocol: the protection report a PC sends with each sync
// (AVReport with its AVThreat and AVCheck lines) and the command the account asks for
// (AVCommand). Plain values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/time.h"

namespace tarn::control {

namespace json = base::json;

struct AVThreat {
  std::string id;
  std::string name;
  std::string severity;
  std::string file;
  base::Time time;
  std::string status;
  bool active = false;

  bool operator==(const AVThreat&) const = default;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("id", self.id);
    v("name", self.name);
    v("severity", self.severity);
    v("file", self.file, json::kOmitEmpty);
    v("time", self.time);
    v("status", self.status);
    v("active", self.active);
  }
};

struct AVCheck {
  std::string key;
  std::string name;
  std::string state;  // such as "warn"
  std::string value;
  std::string note;

  bool operator==(const AVCheck&) const = default;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("key", self.key);
    v("name", self.name);
    v("state", self.state);
    v("value", self.value);
    v("note", self.note, json::kOmitEmpty);
  }
};

struct AVReport {
  std::string level;  // "protected", "attention", "risk" or "other"
  std::vector<std::string> reasons;
  std::string engine;
  bool real_time = false;
  std::string sig_version;
  base::Time sig_updated;
  base::Time quick_scan;
  base::Time full_scan;
  std::string running;
  int64_t active = 0;
  std::vector<AVThreat> threats;
  base::Time checked;
  std::vector<AVCheck> checks;
  std::vector<std::string> can;

  bool operator==(const AVReport&) const = default;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("level", self.level);
    v("reasons", self.reasons, json::kOmitEmpty);
    v("engine", self.engine);
    v("real_time", self.real_time);
    v("sig_version", self.sig_version, json::kOmitEmpty);
    v("sig_updated", self.sig_updated, json::kOmitZero);
    v("quick_scan", self.quick_scan, json::kOmitZero);
    v("full_scan", self.full_scan, json::kOmitZero);
    v("running", self.running, json::kOmitEmpty);
    v("active", self.active);
    v("threats", self.threats, json::kOmitEmpty);
    v("checked", self.checked);
    v("checks", self.checks, json::kOmitEmpty);
    v("can", self.can, json::kOmitEmpty);
  }
};

// The PC runs a command only when its id is greater than that of the last one it ran.
struct AVCommand {
  int64_t id = 0;
  std::string kind;  // the antivirus action word

  bool operator==(const AVCommand&) const = default;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("id", self.id);
    v("kind", self.kind);
  }
};

}  // namespace tarn::control
