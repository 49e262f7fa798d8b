/*
 * Blocks SIGINT and SIGTERM and has a task receive them through a signalfd, which then cancels the
 * public context. The destructor cancels a second context to wake that task and join it without a
 * signal.
 */
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "cmd/tarnex/stop_signals.h"
#include "internal/base/unique_fd.h"

namespace tarn::cli {

StopSignals::StopSignals()
    : stopped_(base::WithCancel(base::Context::Background())),
      released_(base::WithCancel(base::Context::Background())) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto fd = std::make_shared<base::UniqueFd>(::signalfd(-1, &set, SFD_CLOEXEC));
  task_ = base::StartTask("stop signals", [fd, stop = stopped_.second, done = released_.first] {
    if (!fd->valid()) return;
    pollfd waits[2] = {{.fd = fd->get(), .events = POLLIN}, {.fd = done.DoneFd(), .events = POLLIN}};
    // An interrupted poll is retried, so EINTR is not mistaken for a stop request.
    while (::poll(waits, 2, -1) < 0 && errno == EINTR) {
    }
    if (waits[0].revents != 0) stop();
  });
}

StopSignals::~StopSignals() {
  released_.second();
  task_.Wait();
  stopped_.second();
}

}  // namespace tarn::cli
