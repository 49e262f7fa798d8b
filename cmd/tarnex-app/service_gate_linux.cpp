#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/algorithm/string/predicate.hpp>
#include <cerrno>
#include <mutex>
#include <string_view>
#include <system_error>

#include "cmd/tarnex-app/service_gate.h"
#include "internal/base/system_error.h"
#include "internal/base/task.h"
#include "internal/base/unique_fd.h"
#include "internal/net/tcp_probe.h"
#include "internal/platform/account.h"
#include "internal/platform/socket_owner.h"

namespace tarn::app {
namespace {

using namespace std::chrono_literals;

// A request's head (request line and headers) may be this long; longer ones are refused.
constexpr size_t kMaxHead = 64 << 10;
// How long a caller may take to send its head, and the service to accept a connection.
constexpr int kHeadLimitMs = 30'000;
constexpr auto kDialLimit = 5s;
constexpr size_t kRelayBuffer = 16 << 10;

constexpr std::string_view kRefused =
    "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kTunnelOpen = "HTTP/1.1 200 Connection established\r\n\r\n";

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until the end of the request's head; false when the caller ends, is too slow, or
// sends a head too long.
bool ReadHead(int fd, std::string& got) {
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    if (got.size() > kMaxHead) return false;
    pollfd p{.fd = fd, .events = POLLIN};
    const int ready = ::poll(&p, 1, kHeadLimitMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready != 1) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// What a request asks the gate for: the address it names, and whether it asks for a tunnel.
struct Target {
  std::string authority;
  bool tunnel = false;
};

// "GET http://host:port/path HTTP/1.1" names host:port; "CONNECT host:port HTTP/1.1" too.
std::optional<Target> TargetOf(std::string_view head) {
  const std::string_view line = head.substr(0, head.find("\r\n"));
  const size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return std::nullopt;
  const size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return std::nullopt;
  const std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (method == "CONNECT") return Target{.authority = std::string(target), .tunnel = true};
  constexpr std::string_view kScheme = "http://";
  if (!boost::algorithm::istarts_with(target, kScheme)) return std::nullopt;
  target.remove_prefix(kScheme.size());
  return Target{.authority = std::string(target.substr(0, target.find_first_of("/?#")))};
}

// Copies bytes both ways until both sides have ended; one side's end is passed on as a
// half-close, so that a reply still comes back after the request's end.
void Relay(int a, int b) {
  struct Way {
    int from, to;
    std::string buf = std::string(kRelayBuffer, '\0');
    size_t off = 0, len = 0;
    bool ended = false;
  } ways[2] = {{.from = a, .to = b}, {.from = b, .to = a}};
  const auto slot = [a](int fd) { return fd == a ? 0 : 1; };
  for (;;) {
    pollfd p[2] = {{.fd = a}, {.fd = b}};
    bool waiting = false;
    for (const Way& w : ways) {
      if (w.len > w.off) {
        p[slot(w.to)].events |= POLLOUT;
        waiting = true;
      } else if (!w.ended) {
        p[slot(w.from)].events |= POLLIN;
        waiting = true;
      }
    }
    if (!waiting) return;
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (Way& w : ways) {
      if (w.len > w.off) {
        if ((p[slot(w.to)].revents & (POLLOUT | POLLERR | POLLHUP)) == 0) continue;
        const ssize_t n =
            ::send(w.to, w.buf.data() + w.off, w.len - w.off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return;
        w.off += static_cast<size_t>(n);
      } else if (!w.ended && (p[slot(w.from)].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
        const ssize_t n = ::recv(w.from, w.buf.data(), w.buf.size(), MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n < 0) return;
        if (n == 0) {
          w.ended = true;
          ::shutdown(w.to, SHUT_WR);
          continue;
        }
        w.off = 0;
        w.len = static_cast<size_t>(n);
      }
    }
  }
}

}  // namespace

struct ServiceGate::Shared {
  std::string service;
  base::UniqueFd listener;
  net::AddrPort address;
  std::atomic<int> connections = 0;
  base::Task acceptor;

  std::mutex mu;
  std::function<void()> on_not_the_service;  // emptied when the gate goes

  void NotTheService() {
    std::lock_guard lock(mu);
    if (on_not_the_service) on_not_the_service();
  }

  // A connection to the service's own listener; none when nothing accepts there or what
  // accepts is another account's.
  base::UniqueFd DialTheService() {
    net::TcpDial dial = net::DialTcp(service, kDialLimit);
    if (dial.outcome != net::TcpProbe::kAccepted) return {};
    auto owner = platform::PeerAccount(dial.local, dial.remote);
    if (!owner || !platform::MayBeTheService(*owner)) {
      NotTheService();
      return {};
    }
    return std::move(dial.fd);
  }

  void Serve(base::UniqueFd caller) {
    // Through the gate a program calls the service as this user: only this user's may.
    auto owner =
        platform::PeerAccount(net::LocalEndOf(caller.Get()), net::RemoteEndOf(caller.Get()));
    if (!owner || *owner != platform::ProgramAccount().id) return;
    std::string head;
    if (!ReadHead(caller.Get(), head)) return;
    const std::optional<Target> target = TargetOf(head);
    if (!target || !boost::algorithm::iequals(target->authority, service)) {
      (void)WriteAll(caller.Get(), kRefused);
      return;
    }
    base::UniqueFd upstream = DialTheService();
    if (!upstream.Valid()) return;  // closed unanswered, as by a service that is not there
    if (target->tunnel) {
      const size_t end = head.find("\r\n\r\n") + 4;
      if (!WriteAll(caller.Get(), kTunnelOpen) ||
          !WriteAll(upstream.Get(), std::string_view(head).substr(end))) {
        return;
      }
    } else if (!WriteAll(upstream.Get(), head)) {
      return;
    }
    Relay(caller.Get(), upstream.Get());
  }

  void Accept(const std::shared_ptr<Shared>& self) {
    for (;;) {
      base::UniqueFd caller(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!caller.Valid()) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE ||
            errno == ENOBUFS || errno == ENOMEM) {
          if (errno != EINTR && errno != ECONNABORTED) ::poll(nullptr, 0, 100);
          continue;
        }
        return;  // the listener was shut down
      }
      if (connections.fetch_add(1) >= kMaxConnections) {
        connections.fetch_sub(1);
        continue;
      }
      try {
        base::StartTask("window gate connection",
                        [self, fd = std::make_shared<base::UniqueFd>(std::move(caller))] {
                          self->Serve(std::move(*fd));
                          self->connections.fetch_sub(1);
                        });
      } catch (const std::system_error&) {
        connections.fetch_sub(1);  // no task to serve it: the caller sees it closed
      }
    }
  }
};

base::Result<std::unique_ptr<ServiceGate>> ServiceGate::Start(
    std::string service_address, std::function<void()> on_not_the_service) {
  auto shared = std::make_shared<Shared>();
  shared->service = std::move(service_address);
  shared->on_not_the_service = std::move(on_not_the_service);
  shared->listener.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!shared->listener.Valid()) return base::Fail(base::ErrnoError("window gate: socket"));
  sockaddr_in a{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
  if (::bind(shared->listener.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(shared->listener.Get(), 16) != 0) {
    return base::Fail(base::ErrnoError("window gate: listen"));
  }
  shared->address = net::LocalEndOf(shared->listener.Get());
  try {
    shared->acceptor = base::StartTask("window gate", [shared] { shared->Accept(shared); });
  } catch (const std::system_error& e) {
    return base::Fail(base::Errorf("window gate: {}", e.what()));
  }
  return std::unique_ptr<ServiceGate>(new ServiceGate(std::move(shared)));
}

ServiceGate::ServiceGate(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

ServiceGate::~ServiceGate() {
  // Wakes the accepting task; connections in progress end with their callers.
  ::shutdown(shared_->listener.Get(), SHUT_RDWR);
  shared_->acceptor.Wait();
  std::lock_guard lock(shared_->mu);
  shared_->on_not_the_service = nullptr;
}

std::string ServiceGate::ProxyUri() const {
  return fmt::format("http://{}", shared_->address.String());
}

}  // namespace tarn::app
