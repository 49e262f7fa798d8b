#include <netdb.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>

#include "internal/net/name_lookup.h"
#include "internal/net/udp_socket.h"

namespace tarn::net {
namespace {

LookupResult SystemResolve(const LookupQuery& query) {
  // The lookup's thread may outlive its caller, and it may have been started before the
  // program blocked its stop signals: it takes none, so that they reach the thread that waits.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  std::string host = query.host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string service = query.service.empty() ? "0" : query.service;
  addrinfo hints{};
  hints.ai_family = query.family == Family::kIPv4 ? AF_INET : AF_UNSPEC;
  hints.ai_socktype = query.stream ? SOCK_STREAM : SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return base::Fail(base::Errorf("lookup {}: {}", host, ::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  std::vector<AddrPort> out;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    const AddrPort ap = FromSockAddr(a->ai_addr);
    if (std::ranges::find(out, ap) == out.end()) out.push_back(ap);
  }
  if (out.empty()) return base::Fail(base::Errorf("lookup {}: no address", host));
  return out;
}

}  // namespace

NameLookups& SystemNameLookups() {
  static auto* lookups = new NameLookups(SystemResolve);  // never destroyed: its threads may outlive main
  return *lookups;
}

}  // namespace tarn::net
