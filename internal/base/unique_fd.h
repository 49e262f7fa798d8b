// A file descriptor owned by one object and closed when it goes. Not safe to share between
// threads without a lock; never close a descriptor another thread is blocked on.
#pragma once

#include <utility>

namespace tarn::base {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    Reset(o.Release());
    return *this;
  }
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int Release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held (if any) and takes fd.
  void Reset(int fd = -1);
  // Closes now and reports close()'s result: after a write, a failed close may mean lost data.
  int Close();

 private:
  int fd_ = -1;
};

}  // namespace tarn::base
