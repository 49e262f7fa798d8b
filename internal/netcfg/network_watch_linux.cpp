// The system's routing notifications: every message about links, IPv4 addresses and IPv4
// routes counts as a change.
#include "internal/netcfg/network_watch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <vector>

#include "internal/base/closable_fd.h"
#include "internal/base/system_error.h"
#include "internal/base/task.h"
#include "internal/base/unique_fd.h"

namespace tarn::netcfg {
namespace {

constexpr size_t kReceiveBuffer = 64 * 1024;

}  // namespace

struct NetworkWatch::State {
  State(int fd, std::function<void()> fn) : fd(fd), changed(std::move(fn)) {}

  void Run() {
    // No message is parsed, so a datagram longer than this buffer is merely cut short and still
    // counts as one change.
    std::vector<uint8_t> buf(kReceiveBuffer);
    auto use = fd.Enter();
    if (!use) return;
    for (;;) {
      // MSG_DONTWAIT keeps recv from blocking: the loop drains what is queued, with one call of
      // `changed` per datagram, and sleeps only in Wait below.
      const ssize_t n = ::recv(use.Fd(), buf.data(), buf.size(), MSG_DONTWAIT);
      const int err = n < 0 ? errno : 0;
      // Lost notifications (ENOBUFS) are a change too: what it was is not known.
      if (n > 0 || err == ENOBUFS) {
        changed();
        continue;
      }
      if (err == EINTR) continue;
      // A recv of 0 bytes leaves err at 0 and so ends the task here, like any error other than the
      // empty queue.
      if (err != EAGAIN && err != EWOULDBLOCK) return;
      if (!use.Wait(POLLIN)) return;
    }
  }

  base::ClosableFd fd;
  const std::function<void()> changed;
  base::Task task;
};

base::Result<std::unique_ptr<NetworkWatch>> NetworkWatch::Start(std::function<void()> changed) {
  base::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd.Valid()) return base::Fail(base::ErrnoError("network watch: open routing socket"));
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  // The groups are joined by bind, before the task exists, so a change that comes between bind and
  // the first recv waits in the socket's queue.
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    return base::Fail(base::ErrnoError("network watch: listen for changes"));
  }
  auto state = std::make_shared<State>(fd.Release(), std::move(changed));
  // The lambda holds its own reference to the state, so the descriptor and `changed` outlive the
  // task's last use of them.
  state->task = base::StartTask("network watch", [state] { state->Run(); });
  return std::unique_ptr<NetworkWatch>(new NetworkWatch(std::move(state)));
}

NetworkWatch::~NetworkWatch() { Stop(); }

// Close comes first because it is what gets Run out of its wait; joining first could block until
// the network next changed, or for good.
void NetworkWatch::Stop() {
  (void)state_->fd.Close();
  state_->task.Wait();
}

}  // namespace tarn::netcfg
