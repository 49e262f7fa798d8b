/*
 * Passes adapter events through the closable queue; an event pushed after Close is dropped without
 * telling the caller.
 */
#include "internal/wireguard/adapter.h"

namespace tarn::wireguard {

void AdapterEvents::Push(AdapterEvent e) { (void)queue_.Push(e); }

std::optional<AdapterEvent> AdapterEvents::Next(const base::Context& ctx) {
  AdapterEvent e;
  if (!queue_.Pop(e, ctx)) return std::nullopt;
  return e;
}

void AdapterEvents::Close() { queue_.Close(); }

}  // namespace tarn::wireguard
