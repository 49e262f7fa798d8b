// Test-only: another account's programs, in child processes that run as the account nobody,
// for tests of what this program gives another account and takes from it: a TCP listener on
// 127.0.0.1, and a caller of a loopback port. The children use nothing but system calls, as a
// child of a program with many threads must. Both need root to become the other account.
#pragma once

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tarn::platform::testing {

inline constexpr uint32_t kOtherAccount = 65534;  // nobody

// Becomes the other account, in a child; false when the system refused.
inline bool BecomeOtherAccount() {
  return ::setgroups(0, nullptr) == 0 && ::setgid(kOtherAccount) == 0 &&
         ::setuid(kOtherAccount) == 0;
}

// Sends `request` to 127.0.0.1:port as the other account and gives all it read back until the
// other side closed (at most 1 MiB, and at most 20 s); empty when it could not connect.
inline std::string CallAsOtherAccount(uint16_t port, std::string_view request) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  const sockaddr_in to{.sin_family = AF_INET, .sin_port = htons(port),
                       .sin_addr = {htonl(INADDR_LOOPBACK)}};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    if (!BecomeOtherAccount()) ::_exit(2);
    // Made after the change of account: a socket belongs to the account that makes it.
    const int c = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(c, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) ::_exit(2);
    for (size_t sent = 0; sent < request.size();) {
      const ssize_t n = ::write(c, request.data() + sent, request.size() - sent);
      if (n <= 0) ::_exit(3);
      sent += static_cast<size_t>(n);
    }
    char buf[4096];
    pollfd p{.fd = c, .events = POLLIN};
    for (size_t total = 0; total < (1 << 20) && ::poll(&p, 1, 20000) == 1;) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0 || ::write(pipe_fds[1], buf, static_cast<size_t>(n)) != n) break;
      total += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; child > 0 && (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) {
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(pipe_fds[0]);
  if (child > 0) ::waitpid(child, nullptr, 0);
  return got;
}

class ForeignListener {
 public:
  static constexpr uint32_t kAccount = kOtherAccount;

  // Serves `callers` callers, one after the other.
  ForeignListener(int callers, int64_t enough) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return;
    child_ = ::fork();
    if (child_ == 0) {
      ::close(pipe_fds[0]);
      Serve(pipe_fds[1], callers, enough);
    }
    ::close(pipe_fds[1]);
    from_child_ = pipe_fds[0];
    if (child_ < 0 || ::read(from_child_, &port_, sizeof port_) != sizeof port_) port_ = 0;
  }
  ~ForeignListener() {
    if (from_child_ >= 0) ::close(from_child_);
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
  }
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;

  // The listener's port; 0 when it could not start.
  uint16_t Port() const { return port_; }
  // The bytes the next caller sent; -1 when no caller came within 10 s.
  int64_t NextCaller() {
    int64_t got = -1;
    if (::read(from_child_, &got, sizeof got) != sizeof got) return -1;
    return got;
  }

 private:
  [[noreturn]] static void Serve(int to_parent, int callers, int64_t enough) {
    if (!BecomeOtherAccount()) ::_exit(2);
    const int ln = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    socklen_t len = sizeof a;
    if (::bind(ln, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(ln, 8) != 0 ||
        ::getsockname(ln, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::_exit(3);
    }
    const uint16_t port = ntohs(a.sin_port);
    if (::write(to_parent, &port, sizeof port) != sizeof port) ::_exit(4);
    for (int i = 0; i < callers; ++i) {
      int64_t got = -1;
      pollfd wait{.fd = ln, .events = POLLIN};
      if (::poll(&wait, 1, 10000) == 1) {
        const int c = ::accept(ln, nullptr, nullptr);
        got = 0;
        char buf[4096];
        pollfd p{.fd = c, .events = POLLIN};
        while (got < enough && ::poll(&p, 1, 5000) == 1) {
          const ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          got += n;
        }
        ::close(c);
      }
      if (::write(to_parent, &got, sizeof got) != sizeof got) ::_exit(5);
    }
    ::_exit(0);
  }

  pid_t child_ = -1;
  int from_child_ = -1;
  uint16_t port_ = 0;
};

}  // namespace tarn::platform::testing
