/*
 * Remembers which source address the later fragments of a datagram must take, packing its id where
 * a port would go in the key.
 */
#include "internal/netstack/fragment_sources.h"

#include "internal/netstack/flow_table.h"

namespace tarn::netstack::detail {
namespace {

// Datagrams whose later fragments are awaited at once.
constexpr size_t kMemory = 256;

uint64_t Key(const net::Addr& dst, uint16_t id) { return FlowTable::Pack({dst, id}); }

}  // namespace

void FragmentSources::Remember(const net::Addr& dst, uint16_t id, const net::Addr& source) {
  // Keeps the map within 256 entries; later fragments of the forgotten datagrams then find no
  // source.
  if (sources_.size() >= kMemory) sources_.clear();
  sources_[Key(dst, id)] = source;
}

std::optional<net::Addr> FragmentSources::Of(const net::Addr& dst, uint16_t id, bool last) {
  auto it = sources_.find(Key(dst, id));
  if (it == sources_.end()) return std::nullopt;
  const net::Addr source = it->second;
  if (last) sources_.erase(it);
  return source;
}

}  // namespace tarn::netstack::detail
