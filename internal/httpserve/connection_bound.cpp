#include "internal/httpserve/connection_bound.h"

namespace tarn::httpserve {

bool ConnectionBound::Admit(Member& member, std::string address) {
  std::shared_ptr<Member> evicted;
  {
    std::lock_guard lock(mu_);
    auto [at, added] = addresses_.try_emplace(address);
    Address& from = at->second;
    const bool address_full = limits_.max_per_address > 0 && from.open >= limits_.max_per_address;
    const bool server_full = open_ >= limits_.max_connections;
    if (address_full || server_full) {
      evicted = TakeIdle(address_full ? from.idle : idle_);
      if (!evicted) {
        if (from.open == 0 && from.idle.empty()) addresses_.erase(at);
        return false;
      }
    }
    member.counted_ = true;
    member.address_ = std::move(address);
    ++from.open;
    ++open_;
  }
  if (evicted) evicted->Evict();  // outside the lock: it may be the last owner
  return true;
}

void ConnectionBound::Leave(Member& member) {
  std::lock_guard lock(mu_);
  if (!member.counted_) return;
  Unidle(member);
  member.counted_ = false;
  --open_;
  auto at = addresses_.find(member.address_);
  if (at != addresses_.end() && --at->second.open == 0 && at->second.idle.empty()) {
    addresses_.erase(at);
  }
}

void ConnectionBound::MarkIdle(const std::shared_ptr<Member>& member) {
  std::lock_guard lock(mu_);
  if (!member->counted_ || member->idle_) return;
  member->idle_ = true;
  member->taken_ = false;
  member->idle_at_ = idle_.insert(idle_.end(), member);
  Member::IdleList& own = addresses_[member->address_].idle;
  member->address_idle_at_ = own.insert(own.end(), member);
}

bool ConnectionBound::MarkBusy(Member& member) {
  std::lock_guard lock(mu_);
  Unidle(member);
  return !member.taken_;
}

size_t ConnectionBound::Open() const {
  std::lock_guard lock(mu_);
  return open_;
}

std::shared_ptr<ConnectionBound::Member> ConnectionBound::TakeIdle(Member::IdleList& list) {
  for (const std::weak_ptr<Member>& entry : list) {
    if (auto member = entry.lock()) {
      Unidle(*member);
      member->taken_ = true;
      return member;
    }
  }
  return nullptr;
}

void ConnectionBound::Unidle(Member& member) {
  if (!member.idle_) return;
  member.idle_ = false;
  idle_.erase(member.idle_at_);
  addresses_[member.address_].idle.erase(member.address_idle_at_);
}

}  // namespace tarn::httpserve
