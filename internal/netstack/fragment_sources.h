// The sources of the stack's fragmented answers. A later fragment carries no ports, so the
// front cannot find its flow: it learns from the first fragment whom the fragments answer
// for, keyed by their destination and id. Package-internal; not locked itself (the
// forwarder's flows_mu guards it).
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "internal/net/ip_addr.h"

namespace tarn::netstack::detail {

class FragmentSources {
 public:
  // After a first fragment: the source its later fragments take. When too many datagrams
  // are awaited at once, the memory starts afresh.
  void Remember(const net::Addr& dst, uint16_t id, const net::Addr& source);
  // The source of a later fragment; forgotten after the last one.
  std::optional<net::Addr> Of(const net::Addr& dst, uint16_t id, bool last);
  void Clear() { sources_.clear(); }

 private:
  std::map<uint64_t, net::Addr> sources_;
};

}  // namespace tarn::netstack::detail
