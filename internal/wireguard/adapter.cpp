#include "internal/wireguard/adapter.h"

namespace tarn::wireguard {

void AdapterEvents::Push(AdapterEvent e) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    queue_.push_back(e);
  }
  cv_.notify_all();
}

std::optional<AdapterEvent> AdapterEvents::Next(const base::Context& ctx) {
  const uint64_t id = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !queue_.empty() || ctx.Done(); });
  std::optional<AdapterEvent> out;
  if (!queue_.empty() && !ctx.Done()) {
    out = queue_.front();
    queue_.pop_front();
  }
  lock.unlock();
  ctx.RemoveOnDone(id);
  return out;
}

void AdapterEvents::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

}  // namespace tarn::wireguard
