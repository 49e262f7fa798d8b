// The records of tarnex-control's test interface (routes under /test, on only with
// --test-api and only for clients on this machine), with which tests script faults and
// events: the status, body and delay of a route's next answers, a download's faults, a changed
// node, a session, an antivirus command, the latest version. Plain values; safe to copy
// between threads.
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

namespace tarn::controlserver {

namespace json = base::json;

// POST /test/fault: the next `count` requests of `path` (and `method`, when set) wait
// `delay_ms`, then get `status` with `body`, or their real answer when `status` is 0. A body
// shorter than `body_bytes` is preceded by blanks up to that size, so a JSON body stays valid
// however large it is made. A negative count lasts until DELETE /test/faults.
struct TestFault {
  std::string path;
  std::string method;
  int64_t status = 0;
  std::string body;
  int64_t body_bytes = 0;
  std::string content_type;  // default application/json
  int64_t delay_ms = 0;
  int64_t count = 1;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("path", self.path);
    v("method", self.method, json::kOmitEmpty);
    v("status", self.status, json::kOmitEmpty);
    v("body", self.body, json::kOmitEmpty);
    v("body_bytes", self.body_bytes, json::kOmitEmpty);
    v("content_type", self.content_type, json::kOmitEmpty);
    v("delay_ms", self.delay_ms, json::kOmitEmpty);
    v("count", self.count);
  }
};

// POST /test/download: the next `count` downloads of `file` (a name under /download/) go
// wrong: the connection ends after `cut_after` bytes of the body; the body pauses for
// `pause_ms` once `pause_after` bytes are out; it goes at `bytes_per_second`; every byte is
// changed (`wrong`: the same size, another SHA-256); a Range header is ignored and the whole
// file comes with 200 (`ignore_range`). Zero leaves a rule out. A negative count lasts until
// DELETE /test/faults.
struct TestDownload {
  std::string file;
  int64_t cut_after = 0;
  int64_t pause_after = 0;
  int64_t pause_ms = 0;
  int64_t bytes_per_second = 0;
  bool wrong = false;
  bool ignore_range = false;
  int64_t count = 1;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("file", self.file);
    v("cut_after", self.cut_after, json::kOmitEmpty);
    v("pause_after", self.pause_after, json::kOmitEmpty);
    v("pause_ms", self.pause_ms, json::kOmitEmpty);
    v("bytes_per_second", self.bytes_per_second, json::kOmitEmpty);
    v("wrong", self.wrong, json::kOmitEmpty);
    v("ignore_range", self.ignore_range, json::kOmitEmpty);
    v("count", self.count);
  }
};

// POST /test/node: gives node `id` another id, mesh address or Tarn ID (empty: unchanged).
struct TestNodeChange {
  uint32_t id = 0;
  uint32_t new_id = 0;
  std::string ip;
  std::string tarn_id;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("id", self.id);
    v("new_id", self.new_id, json::kOmitEmpty);
    v("ip", self.ip, json::kOmitEmpty);
    v("tarn_id", self.tarn_id, json::kOmitEmpty);
  }
};

// POST /test/session: a session in which `viewer` views `host` for `seconds` (may be
// negative for one that has expired). Answered with TestCreated.
struct TestSession {
  uint32_t viewer = 0;
  uint32_t host = 0;
  bool guest = false;
  int64_t seconds = 120;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("viewer", self.viewer);
    v("host", self.host);
    v("guest", self.guest);
    v("seconds", self.seconds);
  }
};

// POST /test/av-command: an antivirus command for a node. Answered with TestCreated.
struct TestAVCommand {
  uint32_t node_id = 0;
  std::string kind;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("node_id", self.node_id);
    v("kind", self.kind);
  }
};

struct TestCreated {
  int64_t id = 0;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("id", self.id);
  }
};

// POST /test/latest: the newest program version told to nodes.
struct TestLatest {
  std::string version;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("version", self.version);
  }
};

// One node of GET /test/nodes: what the server knows of it, with what it last reported.
struct TestNodeView {
  control::Node node;
  std::string account;
  uint32_t network_id = 0;
  std::string version;
  int64_t exit = 0;
  uint32_t via = 0;
  std::optional<control::BackupReport> backup;
  std::optional<control::AVReport> antivirus;
  int64_t av_done = 0;
  std::optional<control::PINProof> pin;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("node", self.node);
    v("account", self.account);
    v("network_id", self.network_id);
    v("version", self.version);
    v("exit", self.exit);
    v("via", self.via);
    v("backup", self.backup);
    v("antivirus", self.antivirus);
    v("av_done", self.av_done);
    v("pin", self.pin);
  }
};

struct TestNodes {
  std::vector<TestNodeView> nodes;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("nodes", self.nodes);
  }
};

}  // namespace tarn::controlserver
