#include "internal/net/tcp_probe.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "internal/base/unique_fd.h"

namespace tarn::net {
namespace {

// The connection's outcome from its error number (0: accepted).
TcpProbe FromErrno(int err) {
  if (err == 0) return TcpProbe::kAccepted;
  return err == ECONNREFUSED ? TcpProbe::kRefused : TcpProbe::kNoAnswer;
}

TcpProbe ConnectOnce(const addrinfo& ai, std::chrono::milliseconds limit) {
  base::UniqueFd fd(socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return TcpProbe::kNoAnswer;
  if (connect(fd.Get(), ai.ai_addr, ai.ai_addrlen) == 0) return TcpProbe::kAccepted;
  if (errno != EINPROGRESS) return FromErrno(errno);
  pollfd p{fd.Get(), POLLOUT, 0};
  int ready = 0;
  do {
    ready = poll(&p, 1, static_cast<int>(limit.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready != 1) return TcpProbe::kNoAnswer;
  int err = 0;
  socklen_t len = sizeof(err);
  if (getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return TcpProbe::kNoAnswer;
  return FromErrno(err);
}

}  // namespace

TcpProbe ProbeTcp(std::string_view host_port, std::chrono::milliseconds limit) {
  const size_t colon = host_port.rfind(':');
  if (colon == std::string_view::npos) return TcpProbe::kNoAnswer;
  std::string host(host_port.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string port(host_port.substr(colon + 1));
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return TcpProbe::kNoAnswer;
  // Refused only when every address of the name refuses.
  TcpProbe outcome = TcpProbe::kRefused;
  for (addrinfo* ai = found; ai && outcome != TcpProbe::kAccepted; ai = ai->ai_next) {
    const TcpProbe one = ConnectOnce(*ai, limit);
    if (one != TcpProbe::kRefused) outcome = one;
  }
  freeaddrinfo(found);
  return outcome;
}

}  // namespace tarn::net
