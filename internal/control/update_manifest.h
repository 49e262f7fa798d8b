// The update feed's manifest: the newest version and one package per operating system.
// Plain values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/json.h"

namespace tarn::control {

namespace json = base::json;

struct UpdateFile {
  std::string file;  // the name to save as
  std::string url;
  std::string sha256;  // hexadecimal
  int64_t size = 0;

  bool operator==(const UpdateFile&) const = default;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("file", self.file);
    v("url", self.url);
    v("sha256", self.sha256);
    v("size", self.size);
  }
};

struct UpdateManifest {
  std::string version;
  std::optional<UpdateFile> windows;
  std::optional<UpdateFile> mac;
  std::optional<UpdateFile> linux;

  // The package for an operating-system word ("windows", "darwin", "linux"), or none.
  const UpdateFile* ForOS(std::string_view os) const;

  bool operator==(const UpdateManifest&) const = default;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("version", self.version);
    v("windows", self.windows, json::kOmitEmpty);
    v("mac", self.mac, json::kOmitEmpty);
    v("linux", self.linux, json::kOmitEmpty);
  }
};

}  // namespace tarn::control
