// The view of in-app updates: what the last check of the update feed found, and the download
// or installation under way. The answer of the update routes of the local API and the member
// "update" of the status record. A plain value; safe to copy between threads.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/json.h"
#include "internal/base/time.h"

namespace tarn::client {

struct UpdateStatus {
  std::string current;    // this program's version
  std::string latest;     // the feed's version at the last successful check
  bool available = false;  // newer than current, with a package for this system
  bool supported = false;  // this PC can install updates itself
  bool automatic = false;  // the State's automatic-update choice
  base::Time checked_at;   // the end of the last check, with or without success
  std::string error;       // the last failed check or install
  bool downloading = false;
  int64_t downloaded = 0;  // bytes of the installer on disk so far
  int64_t size = 0;        // the installer's size from the feed
  bool installing = false;  // the installer has been started
  std::string note;         // why an automatic update waits, or that a download is retried

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("current", self.current);
    v("latest", self.latest, base::json::kOmitEmpty);
    v("available", self.available);
    v("supported", self.supported);
    v("auto", self.automatic);
    v("checked_at", self.checked_at);
    v("error", self.error, base::json::kOmitEmpty);
    v("downloading", self.downloading);
    v("downloaded", self.downloaded);
    v("size", self.size);
    v("installing", self.installing);
    v("note", self.note, base::json::kOmitEmpty);
  }
};

}  // namespace tarn::client
