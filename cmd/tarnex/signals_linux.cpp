/*
 * Turns blocked signals into ordinary reads from a signalfd, so that their handlers run as normal
 * code on one task and may lock or allocate. The task waits on that descriptor and on the
 * released_ context, which the destructor cancels to end it.
 */
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>

#include "cmd/tarnex/signals.h"
#include "internal/base/unique_fd.h"

namespace tarn::cli {

// Blocking comes before the task starts, because a new thread inherits the mask and an unblocked
// one could take the signal's default action.
ForegroundSignals::ForegroundSignals(std::function<void()> on_hangup)
    : stopped_(base::WithCancel(base::Context::Background())),
      released_(base::WithCancel(base::Context::Background())),
      on_hangup_(std::move(on_hangup)) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &set, &old_mask_);
  auto fd = std::make_shared<base::UniqueFd>(::signalfd(-1, &set, SFD_CLOEXEC));
  task_ = base::StartTask("signals", [this, fd, done = released_.first] {
    if (!fd->Valid()) return;
    for (;;) {
      pollfd waits[2] = {{.fd = fd->Get(), .events = POLLIN},
                         {.fd = done.DoneFd(), .events = POLLIN}};
      if (::poll(waits, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Release is checked first, so a signal arriving together with it is not read.
      if (waits[1].revents != 0) return;
      signalfd_siginfo info{};
      if (::read(fd->Get(), &info, sizeof info) != sizeof info) continue;
      if (info.ssi_signo == SIGUSR1) {
        StatusRequested();
      } else if (info.ssi_signo == SIGHUP && on_hangup_) {
        on_hangup_();
      } else {
        // Stored before the cancel, so that whoever sees Stopped() end finds the right signal in
        // EndByStopSignal.
        stop_signal_ = static_cast<int>(info.ssi_signo);
        stopped_.second();
      }
    }
  });
}

ForegroundSignals::~ForegroundSignals() {
  released_.second();
  // The task uses this object's members, so it must have ended before they are destroyed.
  task_.Wait();
  stopped_.second();
  ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

void ForegroundSignals::EndByStopSignal() const {
  const int signo = stop_signal_;
  std::fflush(nullptr);
  ::signal(signo, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signo);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signo);
  ::_exit(128 + signo);  // only when the signal did not end the process
}

void ForegroundSignals::OnStatusRequest(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  on_status_ = std::move(fn);
}

void ForegroundSignals::StatusRequested() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    // Copied so that the callback runs without the lock and may itself call OnStatusRequest.
    fn = on_status_;
  }
  if (fn) fn();
}

}  // namespace tarn::cli
