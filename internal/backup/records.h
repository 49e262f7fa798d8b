// The backup records that are shown and kept outside the backup package: the alert of a
// snapshot and a file that could not be read or restored. The daemon's state keeps them in
// its last backup result, so this header pulls in nothing of ciphers, compression or stores.
// Plain values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/time.h"

namespace tarn::backup {

// A ransomware or antivirus finding attached to a snapshot.
struct Alert {
  std::string level;  // "ransomware", or "threat" when made only of antivirus sentences
  std::string first;  // the snapshot in which this incident was first seen
  base::Time since{};
  bool inherited = false;
  std::vector<std::string> reasons;
  int64_t scrambled = 0;
  int64_t renamed = 0;
  int64_t notes = 0;
  std::vector<std::string> examples;  // at most 12 distinct paths

  // Whether this is a ransomware alert (an absent alert is none).
  bool Ransomware() const { return level == "ransomware"; }

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    using base::json::kOmitEmpty;
    v("level", self.level);
    v("first", self.first, kOmitEmpty);
    v("since", self.since);
    v("inherited", self.inherited, kOmitEmpty);
    v("reasons", self.reasons, kOmitEmpty);
    v("scrambled", self.scrambled, kOmitEmpty);
    v("renamed", self.renamed, kOmitEmpty);
    v("notes", self.notes, kOmitEmpty);
    v("examples", self.examples, kOmitEmpty);
  }
};

// A file or folder that could not be read or restored, with the reason.
struct Skip {
  std::string path;
  std::string reason;

  bool operator==(const Skip&) const = default;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("path", self.path);
    v("reason", self.reason);
  }
};

}  // namespace tarn::backup
