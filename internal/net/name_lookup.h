// Host names looked up through the system's resolver without being held up by it. A resolver
// that takes its time (no DNS, a captive or broken network, a firewall that drops DNS) would
// keep a getaddrinfo call for many seconds, and nothing can cut that call short. So each lookup
// runs on a thread of its own and the caller waits only as long as its context and its limit
// allow; an abandoned lookup finishes on its own thread, holding nothing but its shared state.
// Callers that ask for a name already being looked up share that lookup, and at most
// `max_under_way` names are looked up at once, so abandoned lookups cannot pile up threads.
// An answer is remembered for a minute, so that a caller who left a slow lookup finds what it
// brought on the next attempt.
//
// Thread-safety: every member is safe to call from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/net/ip_addr.h"

namespace tarn::net {

// The lookup did not end within the caller's limit.
inline constexpr base::ErrorKind ErrLookupTimedOut{"lookup timed out"};
// So many names are being looked up already that no more are started.
inline constexpr base::ErrorKind ErrLookupsBusy{"too many name lookups under way"};

// How long a caller waits for a name unless it says otherwise: longer than a resolver that
// answers, shorter than one that waits for a server that never does.
inline constexpr base::Duration kLookupLimit = std::chrono::seconds(5);
inline constexpr size_t kMaxLookupsUnderWay = 16;
inline constexpr base::Duration kAnswerMemory = std::chrono::minutes(1);

enum class Family { kAny, kIPv4 };

struct LookupQuery {
  std::string host;     // a name or an address; brackets around an IPv6 address are removed
  std::string service;  // a port number or a service name; empty: port 0
  Family family = Family::kAny;
  bool stream = false;  // TCP rather than UDP

  auto operator<=>(const LookupQuery&) const = default;
};

// Every address of a query, in the resolver's order (duplicates removed), or its failure.
using LookupResult = base::Result<std::vector<AddrPort>>;
// What answers a query; it may block for as long as it takes.
using ResolverFn = std::function<LookupResult(const LookupQuery&)>;

class NameLookups {
 public:
  explicit NameLookups(ResolverFn resolve, size_t max_under_way = kMaxLookupsUnderWay);
  ~NameLookups();
  NameLookups(const NameLookups&) = delete;
  NameLookups& operator=(const NameLookups&) = delete;

  // The answer to the query: a remembered one, else that of a lookup of it already under
  // way or of a new one. Fails with the
  // resolver's error, with the context's error when it ends first, with ErrLookupTimedOut
  // after `limit`, or with ErrLookupsBusy at once.
  LookupResult LookUp(const base::Context& ctx, const LookupQuery& query,
                      base::Duration limit = kLookupLimit);

  // Names being looked up now, abandoned ones included.
  size_t UnderWay();

  struct Lookup;
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// The process's lookups through the system's resolver (getaddrinfo).
NameLookups& SystemNameLookups();

// A shorthand for SystemNameLookups().LookUp.
LookupResult LookUp(const base::Context& ctx, const LookupQuery& query,
                    base::Duration limit = kLookupLimit);

}  // namespace tarn::net
