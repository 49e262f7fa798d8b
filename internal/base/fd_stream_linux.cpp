/*
 * Moves bytes over non-blocking descriptors and lets Close interrupt a waiting call. Read and
 * Write each register through a Call guard, then wait on the descriptor and ctx_ together. Close
 * marks the stream closed and cancels ctx_; the descriptors are closed by Close itself when no
 * call is inside, otherwise by the last guard to leave. mu_ guards closed_ and busy_.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "internal/base/context.h"
#include "internal/base/fdwait.h"
#include "internal/base/fd_stream.h"
#include "internal/base/system_error.h"

namespace tarn::base {
namespace {

void SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

class FdStream final : public Stream {
 public:
  FdStream(int read_fd, int write_fd, bool socket)
      : read_fd_(read_fd), write_fd_(write_fd), socket_(socket) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    SetNonBlocking(read_fd_);
    // A socket has the same number on both sides, so it needs this only once.
    if (write_fd_ != read_fd_) SetNonBlocking(write_fd_);
  }
  ~FdStream() override { Close(); }

  base::Result<size_t> Read(std::span<uint8_t> out) override {
    Call call(*this);
    if (!call.entered) return base::Fail(base::Error(ErrStreamClosed));
    auto n = base::ReadFd(ctx_, read_fd_, std::as_writable_bytes(out));
    // A socket's shutdown may wake the read with an end before the context ends.
    if (Closed()) return base::Fail(base::Error(ErrStreamClosed));
    if (!n) return base::Fail(n.error());
    return *n;
  }

  base::Result<void> Write(base::ByteView data) override {
    Call call(*this);
    if (!call.entered) return base::Fail(base::Error(ErrStreamClosed));
    while (!data.empty()) {
      // send() with MSG_NOSIGNAL: a peer that has gone must give an error, not SIGPIPE.
      const ssize_t n = socket_ ? send(write_fd_, data.data(), data.size(), MSG_NOSIGNAL)
                                : write(write_fd_, data.data(), data.size());
      if (n >= 0) {
        // A write may take only part of the data; the loop goes on with the rest.
        data = data.subspan(static_cast<size_t>(n));
        continue;
      }
      // Saved at once, since the locking in Closed() could change errno.
      const int err = errno;
      if (err == EINTR) continue;
      if (Closed()) return base::Fail(base::Error(ErrStreamClosed));
      if (err != EAGAIN) return base::Fail(base::ErrnoError("write", err));
      if (auto r = base::WaitFd(ctx_, write_fd_, POLLOUT); !r) {
        return base::Fail(Closed() ? base::Error(ErrStreamClosed) : r.error());
      }
    }
    return {};
  }

  void Close() override {
    {
      std::lock_guard lock(mu_);
      // Makes repeated calls harmless, including the one from the destructor, so a descriptor
      // number is not closed twice.
      if (closed_) return;
      closed_ = true;
      if (socket_) shutdown(read_fd_, SHUT_RDWR);
      if (busy_ == 0) CloseFds();
    }
    // Runs after mu_ is released, because a woken call takes mu_ itself in Closed() and ~Call.
    cancel_();
  }

 private:
  // Counts a call inside the descriptors, so that Close leaves them open until it is out.
  struct Call {
    explicit Call(FdStream& s) : s(s) {
      std::lock_guard lock(s.mu_);
      entered = !s.closed_;
      if (entered) ++s.busy_;
    }
    ~Call() {
      if (!entered) return;
      std::lock_guard lock(s.mu_);
      // With a reader and a writer inside, the first to leave takes busy_ from 2 to 1 and the
      // second closes the descriptors.
      if (--s.busy_ == 0 && s.closed_) s.CloseFds();
    }
    FdStream& s;
    bool entered = false;
  };

  bool Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Called with mu_ held, once no call is inside.
  void CloseFds() {
    close(read_fd_);
    if (write_fd_ != read_fd_) close(write_fd_);
  }

  const int read_fd_;
  const int write_fd_;
  const bool socket_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFn cancel_;
  std::mutex mu_;
  int busy_ = 0;
  bool closed_ = false;
};

}  // namespace

std::shared_ptr<Stream> NewSocketStream(int fd) { return std::make_shared<FdStream>(fd, fd, true); }

std::shared_ptr<Stream> NewPipeStream(int read_fd, int write_fd) {
  return std::make_shared<FdStream>(read_fd, write_fd, false);
}

}  // namespace tarn::base
