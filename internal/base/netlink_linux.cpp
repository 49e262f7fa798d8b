/*
 * Sends one request to the kernel over a netlink socket of its own and walks the messages of each
 * datagram received until the callback accepts one. An error message, or a failed receive other
 * than EINTR, ends the call with an errno error.
 */
#include "internal/base/netlink.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <cerrno>

#include "internal/base/system_error.h"
#include "internal/base/unique_fd.h"

namespace tarn::base {
namespace {

constexpr uint32_t kSequence = 1;

}  // namespace

Result<void> NetlinkAsk(int protocol, std::span<uint8_t> request,
                        const std::function<bool(const nlmsghdr& message)>& take) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol));
  if (fd.Get() < 0) return Fail(ErrnoError(errno));
  // The kernel answers at once; the limit only guards against an answer that never comes.
  const timeval limit{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  // Written into the caller's buffer, which must therefore begin with an nlmsghdr.
  reinterpret_cast<nlmsghdr*>(request.data())->nlmsg_seq = kSequence;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.Get(), request.data(), request.size(), 0,
               reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0) {
    return Fail(ErrnoError(errno));
  }
  alignas(nlmsghdr) std::array<char, 8192> buf;
  for (;;) {
    const ssize_t n = ::recv(fd.Get(), buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // When one wait lasts the full 5 s, recv fails with EAGAIN, and that becomes the error.
      return Fail(ErrnoError(errno));
    }
    int left = static_cast<int>(n);
    for (auto* msg = reinterpret_cast<const nlmsghdr*>(buf.data()); NLMSG_OK(msg, left);
         msg = NLMSG_NEXT(msg, left)) {
      if (msg->nlmsg_seq != kSequence) continue;
      if (msg->nlmsg_type == NLMSG_ERROR) {
        const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(msg));
        // The kernel stores the errno negated, so -2 becomes ENOENT; 0 is an acknowledgement, not
        // the message sought, and becomes EPROTO.
        return Fail(ErrnoError(err->error == 0 ? EPROTO : -err->error));
      }
      if (take(*msg)) return {};
    }
  }
}

}  // namespace tarn::base
