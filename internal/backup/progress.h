// Progress of a long backup action, one vocabulary for all of them: the phases "scanning",
// "copying" and "finishing" of a backup run, "restoring" of a restore and "checking" of a
// restore's antivirus check. Shown by the daemon's views, the web page and the tray. A plain
// value; the action reports copies of it to its progress sink on its own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/json.h"

namespace tarn::backup {

struct Progress {
  std::string phase;
  int64_t files = 0;  // files found (scanning) or to process (later phases)
  int64_t bytes = 0;  // their total size
  int64_t done = 0;   // bytes processed so far
  int64_t sent = 0;   // plain bytes of new chunks stored so far
  std::string current;

  bool operator==(const Progress&) const = default;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("phase", self.phase);
    v("files", self.files);
    v("bytes", self.bytes);
    v("done", self.done);
    v("sent", self.sent);
    v("current", self.current);
  }
};

using ProgressFn = std::function<void(Progress)>;

// Paces the reports of a long action: the first is due at once, each later one when more than
// the period has passed since the last. Used by one thread.
class ProgressPacer {
 public:
  explicit ProgressPacer(base::Clock& clock, base::Duration period = std::chrono::milliseconds(250))
      : clock_(clock), period_(period) {}

  // Whether a report is due now; when it is, the next one counts from now.
  bool Due() {
    const base::Time now = clock_.Now();
    if (reported_ && now - last_ <= period_) return false;
    reported_ = true;
    last_ = now;
    return true;
  }

 private:
  base::Clock& clock_;
  base::Duration period_;
  bool reported_ = false;
  base::Time last_{};
};

}  // namespace tarn::backup
