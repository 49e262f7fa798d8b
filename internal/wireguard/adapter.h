// The layer-3 adapter under the device: the interface packets come from and go to (a TUN
// device, a user-space stack, or a filter wrapped around one). Read is called by one task and
// Write by one task, concurrently with each other; Close may be called from any thread and
// ends a blocked Read.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/wireguard/closable_queue.h"

namespace tarn::wireguard {

// Read or Write on a closed adapter; it ends the device's adapter tasks.
inline constexpr base::ErrorKind ErrAdapterClosed{"file already closed"};

enum class AdapterEvent { kUp, kDown, kMTUUpdate };

// A queue of adapter events that never blocks its writer. Safe from any thread.
class AdapterEvents {
 public:
  void Push(AdapterEvent e);
  // The next event; nothing once the queue is closed and drained or the context ended.
  std::optional<AdapterEvent> Next(const base::Context& ctx);
  void Close();

 private:
  ClosableQueue<AdapterEvent> queue_;
};

class Adapter {
 public:
  virtual ~Adapter() = default;
  // The most packets one Read returns or one Write takes.
  virtual size_t BatchSize() = 0;
  // Closes the adapter; a blocked Read returns ErrAdapterClosed. Later calls return success.
  virtual base::Result<void> Close() = 0;
  virtual std::shared_ptr<AdapterEvents> Events() = 0;
  // The descriptor behind the adapter, or -1 when there is none.
  virtual int File() = 0;
  virtual base::Result<int> MTU() = 0;
  virtual base::Result<std::string> Name() = 0;
  // Reads at least one packet: packet i is stored in bufs[i] from `offset` on, its length in
  // sizes[i]; returns the count. Blocks until a packet comes or the adapter closes.
  virtual base::Result<size_t> Read(std::span<const std::span<uint8_t>> bufs,
                                    std::span<size_t> sizes, size_t offset) = 0;
  // Writes each packet, which starts at `offset` in its buffer; the bytes before the offset
  // are free for the adapter's own headers. Returns the number of buffers handled.
  virtual base::Result<size_t> Write(std::span<const std::span<uint8_t>> bufs,
                                     size_t offset) = 0;
};

}  // namespace tarn::wireguard
