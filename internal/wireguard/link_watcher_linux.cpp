#include "internal/wireguard/link_watcher.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include "internal/base/closable_fd.h"
#include "internal/base/system_error.h"
#include "internal/base/task.h"
#include "internal/base/unique_fd.h"

namespace tarn::wireguard {
namespace {

// Link notifications carry the interface's statistics too; this holds many of them.
constexpr size_t kReceiveBuffer = 64 * 1024;
constexpr int kFirstAnswerMs = 5000;

struct LinkState {
  bool up = false;
  uint32_t mtu = 0;
};

// Asks the system for the interface's current state; the answer carries `seq`.
bool AskForLink(int fd, uint32_t index, uint32_t seq) {
  struct {
    nlmsghdr header;
    ifinfomsg info;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_GETLINK;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = seq;
  request.info.ifi_family = AF_UNSPEC;
  request.info.ifi_index = int(index);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  return ::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                  sizeof kernel) == ssize_t(sizeof request);
}

// Calls fn(state, seq) for each message about the interface in the n bytes of buf; an
// interface that went away counts as down.
template <class F>
void ForEachLinkMessage(const uint8_t* buf, size_t n, uint32_t index, F&& fn) {
  int len = int(n);  // signed: the walk stops when a bad length takes it below zero
  for (auto* h = reinterpret_cast<const nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
    if (h->nlmsg_type != RTM_NEWLINK && h->nlmsg_type != RTM_DELLINK) continue;
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) continue;
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
    if (uint32_t(info->ifi_index) != index) continue;
    LinkState s;
    s.up = h->nlmsg_type == RTM_NEWLINK && (info->ifi_flags & IFF_UP) != 0 &&
           (info->ifi_flags & IFF_RUNNING) != 0;
    int attrs_len = int(IFLA_PAYLOAD(h));
    for (auto* a = IFLA_RTA(info); RTA_OK(a, attrs_len); a = RTA_NEXT(a, attrs_len)) {
      if (a->rta_type == IFLA_MTU && RTA_PAYLOAD(a) >= sizeof(uint32_t)) {
        std::memcpy(&s.mtu, RTA_DATA(a), sizeof s.mtu);
      }
    }
    fn(s, h->nlmsg_seq);
  }
}

// A routing socket that hears every link change and has asked for the interface's state
// (request 1).
base::Result<base::UniqueFd> OpenLinkSocket(uint32_t index) {
  base::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd.Valid()) return base::Fail(base::ErrnoError("link watcher: open routing socket"));
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK;
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      !AskForLink(fd.Get(), index, 1)) {
    return base::Fail(base::ErrnoError("link watcher: listen for link changes"));
  }
  return fd;
}

// The answer to request 1: the state later changes are reported against. Notifications
// that come before it are older and passed over.
base::Result<LinkState> FirstAnswer(int fd, uint32_t index) {
  std::vector<uint8_t> buf(kReceiveBuffer);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kFirstAnswerMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0 && errno != EINTR && errno != EAGAIN && errno != ENOBUFS) break;
    if (n <= 0) continue;
    int len = int(n);
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buf.data()); NLMSG_OK(h, len);
         h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_ERROR && h->nlmsg_seq == 1) {
        return base::Fail(base::Errorf("link watcher: no interface with index {}", index));
      }
    }
    std::optional<LinkState> first;
    ForEachLinkMessage(buf.data(), size_t(n), index, [&](const LinkState& s, uint32_t seq) {
      if (seq == 1) first = s;
    });
    if (first) return *first;
  }
  return base::Fail(base::Errorf("link watcher: no answer about interface {}", index));
}

}  // namespace

struct LinkWatcher::State {
  State(int fd, uint32_t index, std::shared_ptr<AdapterEvents> events, LinkState first)
      : fd(fd), index(index), events(std::move(events)), last(first) {}

  // Reports what changed since the last state seen.
  void Apply(const LinkState& s) {
    if (s.mtu != 0 && s.mtu != last.mtu) events->Push(AdapterEvent::kMTUUpdate);
    if (s.up != last.up) events->Push(s.up ? AdapterEvent::kUp : AdapterEvent::kDown);
    if (s.mtu != 0) last.mtu = s.mtu;
    last.up = s.up;
  }

  void Run() {
    std::vector<uint8_t> buf(kReceiveBuffer);
    auto use = fd.Enter();
    if (!use) return;
    uint32_t seq = 1;
    for (;;) {
      const ssize_t n = ::recv(use.Fd(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) {
        ForEachLinkMessage(buf.data(), size_t(n), index,
                           [&](const LinkState& s, uint32_t) { Apply(s); });
        continue;
      }
      const int err = n < 0 ? errno : 0;
      if (err == EINTR) continue;
      if (err == ENOBUFS) {
        // Notifications were lost; the current state tells what changed meanwhile.
        (void)AskForLink(use.Fd(), index, ++seq);
        continue;
      }
      if (err != EAGAIN && err != EWOULDBLOCK) return;
      if (!use.Wait(POLLIN)) return;
    }
  }

  base::ClosableFd fd;
  const uint32_t index;
  const std::shared_ptr<AdapterEvents> events;
  LinkState last;  // the task's own once it runs
  base::Task task;
};

base::Result<std::unique_ptr<LinkWatcher>> LinkWatcher::Start(
    uint32_t index, std::shared_ptr<AdapterEvents> events) {
  auto fd = OpenLinkSocket(index);
  if (!fd) return base::Fail(fd.error());
  auto first = FirstAnswer(fd->Get(), index);
  if (!first) return base::Fail(first.error());
  auto state = std::make_shared<State>(fd->Release(), index, std::move(events), *first);
  state->task = base::StartTask("link watcher", [state] { state->Run(); });
  return std::unique_ptr<LinkWatcher>(new LinkWatcher(std::move(state)));
}

LinkWatcher::LinkWatcher(std::shared_ptr<State> state) : state_(std::move(state)) {}

LinkWatcher::~LinkWatcher() { Stop(); }

void LinkWatcher::Stop() {
  (void)state_->fd.Close();
  state_->task.Wait();
}

}  // namespace tarn::wireguard
