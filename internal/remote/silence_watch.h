// Ends a session whose viewer has gone quiet. A viewer whose PC dropped off the network
// leaves no end on the stream, so its reads would wait for as long as the system keeps the
// connection; viewers ping every kViewerPingEvery, and one that has sent nothing for
// kViewerSilenceLimit (a few pings missed in a row; at most a quarter more) is taken for gone.
//
// Thread-safety: Heard may be called from any task; `on_silence` runs on the clock's timer
// thread, at most once and never after the watch is destroyed, so it must be short and must
// not call back into the watch.
#pragma once

#include <functional>
#include <memory>

#include "internal/base/clock.h"
#include "internal/base/time.h"

namespace tarn::remote {

inline constexpr base::Duration kViewerPingEvery = std::chrono::seconds(15);
inline constexpr base::Duration kViewerSilenceLimit = 4 * kViewerPingEvery;

class SilenceWatch {
 public:
  // Starts watching now: `on_silence` runs once `limit` (to within a quarter of it) passes
  // without a Heard.
  SilenceWatch(base::Clock& clock, base::Duration limit, std::function<void()> on_silence);
  ~SilenceWatch();
  SilenceWatch(const SilenceWatch&) = delete;
  SilenceWatch& operator=(const SilenceWatch&) = delete;

  // The viewer sent something: the limit counts again from now.
  void Heard();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tarn::remote
