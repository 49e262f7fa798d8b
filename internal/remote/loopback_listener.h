// A TCP listener on the loopback interface (127.0.0.1) at a port the system picks: the tray's
// screen agent takes the service's connections on it, and no other machine can reach it.
//
// Thread-safety: Accept runs on one task at a time; Port and Close from any task. Close ends
// a waiting Accept and frees the port once no Accept is inside it.
#pragma once

#include <cstdint>
#include <memory>

#include "internal/base/closable_fd.h"
#include "internal/base/error.h"
#include "internal/base/stream.h"

namespace tarn::remote {

class LoopbackListener {
 public:
  static base::Result<std::unique_ptr<LoopbackListener>> Open();
  LoopbackListener(int fd, uint16_t port) : fd_(fd), port_(port) {}

  uint16_t Port() const { return port_; }
  // Waits for the next connection; fails once accepting fails or the listener is closed.
  base::Result<std::shared_ptr<base::Stream>> Accept();
  void Close();

 private:
  base::ClosableFd fd_;
  const uint16_t port_;
};

}  // namespace tarn::remote
