// Watches one network interface of the system and reports its changes as adapter events:
// kUp when it comes up (switched on, with carrier), kDown when it goes down or away, and
// kMTUUpdate when its MTU changes. Only changes after Start are reported. It watches in the
// network namespace of the thread that starts it.
//
// Its own task reads the system's link notifications; Stop (or the destructor) ends and
// joins it, and may be called from any thread but that task.
#pragma once

#include <cstdint>
#include <memory>

#include "internal/base/error.h"
#include "internal/wireguard/adapter.h"

namespace tarn::wireguard {

class LinkWatcher {
 public:
  // Starts watching the interface with this index; the events go to `events`.
  static base::Result<std::unique_ptr<LinkWatcher>> Start(uint32_t index,
                                                          std::shared_ptr<AdapterEvents> events);
  ~LinkWatcher();
  LinkWatcher(const LinkWatcher&) = delete;
  LinkWatcher& operator=(const LinkWatcher&) = delete;

  void Stop();

  struct State;

 private:
  explicit LinkWatcher(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace tarn::wireguard
