// A descriptor that one thread may close while others are blocked on it: waits go through
// poll together with an eventfd, and Close wakes them, waits until every user has left and
// only then closes the descriptor, so no call ever sees a closed or reused number.
// Thread-safe.
#pragma once

#include <condition_variable>
#include <mutex>

#include "internal/base/error.h"

namespace tarn::base {

class ClosableFd {
 public:
  // Takes ownership of fd (made non-blocking here).
  explicit ClosableFd(int fd);
  ~ClosableFd();
  ClosableFd(const ClosableFd&) = delete;
  ClosableFd& operator=(const ClosableFd&) = delete;

  // Holds the descriptor open while it lives.
  class Use {
   public:
    explicit Use(ClosableFd* owner) : owner_(owner) {}
    Use(Use&& o) noexcept : owner_(o.owner_) { o.owner_ = nullptr; }
    ~Use();
    explicit operator bool() const { return owner_ != nullptr; }
    int Fd() const;
    // Waits until the descriptor has `events` (POLLIN, POLLOUT); false once closing.
    bool Wait(short events) const;

   private:
    ClosableFd* owner_;
  };

  // A use of the descriptor; empty once closing.
  Use Enter();
  // Wakes every waiter, waits for all uses to end and closes. Later calls succeed at once.
  base::Result<void> Close();
  bool Closed();

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  int fd_;
  int wake_;
  int users_ = 0;
  bool closing_ = false;
};

}  // namespace tarn::base
