// The antivirus records of the local API: the view that every antivirus route answers with,
// one action as that view shows it, and the body of POST /antivirus/run. The same action
// words serve the local API, the command line, the web page and the control server's
// commands. Plain values; safe to copy between threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/control/antivirus.h"

namespace tarn::client {

// Who asked for an action.
inline constexpr std::string_view kByYou = "you";          // the local API
inline constexpr std::string_view kByAuto = "auto";        // automatic care
inline constexpr std::string_view kByAccount = "account";  // the control server's command

// One antivirus action, running or finished. Times are UTC.
struct AVAction {
  std::string kind;  // quick, full, folder, remove, update or realtime
  std::string name;  // its display name, such as "Quick scan"
  std::string path;  // the folder of a folder scan
  std::string by;    // kByYou, kByAuto or kByAccount
  base::Time started;
  base::Time ended;   // zero while it runs
  std::string error;  // why it failed

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("kind", self.kind);
    v("name", self.name);
    v("path", self.path, base::json::kOmitEmpty);
    v("by", self.by);
    v("started", self.started);
    v("ended", self.ended, base::json::kOmitZero);
    v("error", self.error, base::json::kOmitEmpty);
  }
};

// What GET /antivirus and every antivirus action answer.
struct AVView {
  bool supported = false;  // the PC has an antivirus engine
  std::string engine;      // its display name
  std::optional<control::AVReport> report;  // none before the first reading
  std::string error;                        // why the last reading failed
  // From the last good reading.
  bool primary = false;  // the engine protects this PC itself
  bool tamper = false;   // Tamper Protection is on
  std::string mode;
  std::string engine_version;
  std::string product_version;
  std::optional<AVAction> running;
  std::optional<AVAction> last;  // the last finished action
  bool automatic = false;        // automatic care is on

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    namespace json = base::json;
    v("supported", self.supported);
    v("engine", self.engine, json::kOmitEmpty);
    v("report", self.report, json::kOmitEmpty);
    v("error", self.error, json::kOmitEmpty);
    v("primary", self.primary);
    v("tamper", self.tamper);
    v("mode", self.mode, json::kOmitEmpty);
    v("engine_version", self.engine_version, json::kOmitEmpty);
    v("product_version", self.product_version, json::kOmitEmpty);
    v("running", self.running, json::kOmitEmpty);
    v("last", self.last, json::kOmitEmpty);
    v("auto", self.automatic);
  }
};

// The body of POST /antivirus/run.
struct AVRequest {
  std::string action;
  std::string path;  // the folder of a folder scan

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("action", self.action);
    v("path", self.path, base::json::kOmitEmpty);
  }
};

}  // namespace tarn::client
