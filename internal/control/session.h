// Remote-desktop session records of the control protocol: the Session the server grants, the
// request for one (SessionRequest) and the reference that beats and ends it (SessionRef).
// Plain values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/control/node.h"

namespace tarn::control {

struct Session {
  int64_t id = 0;
  Node peer;            // the device on the other side
  bool viewer = false;  // true on the side that views
  bool guest = false;   // the other side came in with a Tarn ID and a PIN
  base::Time until;     // valid until then; each beat moves it on
  std::string who;      // who is on the other side

  bool operator==(const Session&) const = default;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("id", self.id);
    v("peer", self.peer);
    v("viewer", self.viewer);
    v("guest", self.guest);
    v("until", self.until);
    v("who", self.who, json::kOmitEmpty);
  }
};

// Exactly one form is used: a Tarn ID with its PIN, or a node id of the own network.
struct SessionRequest {
  std::string tarn_id;
  std::string pin;
  uint32_t node_id = 0;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("tarn_id", self.tarn_id, json::kOmitEmpty);
    v("pin", self.pin, json::kOmitEmpty);
    v("node_id", self.node_id, json::kOmitEmpty);
  }
};

struct SessionRef {
  int64_t id = 0;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("id", self.id);
  }
};

}  // namespace tarn::control
