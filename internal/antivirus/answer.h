// The answer every PowerShell script of the Defender driver writes: one compact JSON object,
// and how the driver reads it. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/antivirus/status.h"
#include "internal/base/json.h"
#include "internal/base/process.h"

namespace tarn::antivirus {

struct PsProduct {
  std::string name;
  int64_t state = 0;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("name", self.name);
    v("state", self.state);
  }
};

struct PsThreat {
  std::string id;
  std::string name;
  int64_t severity = 0;
  bool active = false;
  int64_t status = 0;
  std::string detected;
  std::string changed;
  std::vector<std::string> resources;
  std::string process;
  std::string user;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("id", self.id);
    v("name", self.name);
    v("severity", self.severity);
    v("active", self.active);
    v("status", self.status);
    v("detected", self.detected);
    v("changed", self.changed);
    v("resources", self.resources);
    v("process", self.process);
    v("user", self.user);
  }
};

// Unknown members are ignored and missing ones keep their zero value.
struct PsResult {
  std::string error;  // the exception message when the script body threw
  bool ok = false;
  bool available = false;
  std::string status_error;
  bool service = false;
  bool antivirus = false;
  bool behavior = false;
  bool tamper = false;
  std::optional<bool> realtime;  // absent and false are told apart
  std::string mode;
  std::string engine;
  std::string product;
  std::string sig_version;
  std::string sig_updated;
  std::string quick_scan;
  std::string full_scan;
  std::vector<PsProduct> others;
  std::vector<PsThreat> threats;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("error", self.error, base::json::kOmitEmpty);
    v("ok", self.ok, base::json::kOmitEmpty);
    v("available", self.available);
    v("status_error", self.status_error, base::json::kOmitEmpty);
    v("service", self.service);
    v("antivirus", self.antivirus);
    v("behavior", self.behavior);
    v("tamper", self.tamper);
    v("realtime", self.realtime, base::json::kOmitEmpty);
    v("mode", self.mode);
    v("engine", self.engine);
    v("product", self.product);
    v("sig_version", self.sig_version);
    v("sig_updated", self.sig_updated);
    v("quick_scan", self.quick_scan);
    v("full_scan", self.full_scan);
    v("others", self.others);
    v("threats", self.threats);
  }
};

// What a finished PowerShell run gives the reader: its output, or the error of a run that
// failed without writing anything or whose context ended.
base::Result<std::string> processOutput(const base::Context& ctx,
                                        const base::ProcessResult& run);

// Reads a script's output: a leading UTF-8 byte-order mark is dropped; empty output, text
// that is not JSON and a set `error` member are errors.
base::Result<PsResult> parseResult(std::string_view output);

// Reads the status script's output into a reading.
base::Result<antivirus::Status> parseStatus(std::string_view output);

// The first line of a message, trimmed.
std::string oneLine(std::string_view text);
// A status cmdlet's failure in words for users.
std::string friendlyError(std::string_view text);
// An ISO 8601 time; empty or unreadable text is the zero time.
base::Time isoTime(std::string_view text);

}  // namespace tarn::antivirus
