// The settings of antivirus care, kept as "antivirus.json" in the state folder: whether
// automatic care is switched off and the id of the last control-server command handled. The
// file is small; a failure to read it leaves the defaults, a failure to write it the old file.
// Plain functions; callers serialise writers of one folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace tarn::client {

inline constexpr std::string_view kAVSettingsFile = "antivirus.json";

struct AVSettings {
  bool auto_off = false;  // automatic care is switched off
  int64_t done_cmd = 0;   // the last control-server command handled; only grows

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("auto_off", self.auto_off, base::json::kOmitEmpty);
    v("done_cmd", self.done_cmd, base::json::kOmitEmpty);
  }
};

// Reads the file of the state folder into `into`. Without a folder, with a missing or
// unreadable file, or one that does not decode, `into` keeps what it held (members read before
// a bad one stay read).
void LoadAVSettings(const std::string& state_dir, AVSettings& into);

// Writes the settings crash-safely, owner-only; nothing without a state folder.
base::Result<void> SaveAVSettings(const std::string& state_dir, const AVSettings& settings);

}  // namespace tarn::client
