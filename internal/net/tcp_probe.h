// One TCP connection attempt to tell whether anything listens at an address: the window waits
// with it for the service, and the command line tells a service that is not there from one
// that is slow to answer. DialTcp keeps the connection, for a caller that asks who accepted
// it before it sends anything.
//
// Thread-safety: plain functions; each blocks its caller for at most the limit for the name
// lookup and the limit for each address.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "internal/base/unique_fd.h"
#include "internal/net/ip_addr.h"

namespace tarn::net {

enum class TcpProbe {
  kAccepted,  // something accepted the connection (closed again at once)
  kRefused,   // the host answered that nothing listens at the port
  kNoAnswer,  // no answer within the limit, or the address does not resolve
};

// Called with the two ends of an accepted probe while its connection is still open.
using ProbeEndsFn = std::function<void(const AddrPort& local, const AddrPort& remote)>;

// A connection attempt's outcome and, when accepted, the connected (blocking) socket with its
// two ends.
struct TcpDial {
  TcpProbe outcome = TcpProbe::kNoAnswer;
  base::UniqueFd fd;
  AddrPort local, remote;
};

// Connects to `host_port` ("127.0.0.1:41821", "[::1]:41821", "localhost:41821"), trying the
// name's addresses in turn.
TcpDial DialTcp(std::string_view host_port, std::chrono::milliseconds limit);

// The two ends of a connected TCP socket; the unset address when the system cannot tell.
AddrPort LocalEndOf(int fd);
AddrPort RemoteEndOf(int fd);

// As DialTcp; the connection is closed again at once.
TcpProbe ProbeTcp(std::string_view host_port, std::chrono::milliseconds limit,
                  const ProbeEndsFn& on_accepted = nullptr);

}  // namespace tarn::net
