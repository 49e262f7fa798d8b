/*
 * Keeps the count of connections, in all and per address, and the lists of those that wait and may
 * lose their place. Admit counts a member in and, at a limit, takes a waiting one off the lists;
 * the Mark calls move members on and off them, and Leave counts them out. One mutex guards all of
 * this, the members' private fields included; Take, TakeFrom and Unwait rely on the caller holding
 * it.
 */
#include "internal/httpserve/connection_bound.h"

namespace tarn::httpserve {

bool ConnectionBound::Admit(Member& member, std::string address, size_t share) {
  std::shared_ptr<Member> evicted;
  {
    std::lock_guard lock(mu_);
    auto [at, added] = addresses_.try_emplace(address);
    Address& from = at->second;
    const bool address_full = share > 0 && from.open >= share;
    const bool server_full = open_ >= limits_.max_connections;
    if (address_full || server_full) {
      // The one taken stays counted until its own Leave, so open_ can stand above the limit
      // meanwhile: 2 at a limit of 1.
      evicted = Take(address_full ? from.waiting : waiting_);
      if (!evicted) {
        // Leave drops an entry that reaches zero, so zero here means that try_emplace has just
        // made it.
        if (from.open == 0) addresses_.erase(at);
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
  // Must come before the address entry may go, as address_wait_at_ points into its lists.
  Unwait(member);
  member.counted_ = false;
  --open_;
  auto at = addresses_.find(member.address_);
  if (at != addresses_.end() && --at->second.open == 0) addresses_.erase(at);
}

void ConnectionBound::MarkIdle(const std::shared_ptr<Member>& member) {
  MarkWaiting(member, Member::Wait::kIdle);
}

void ConnectionBound::MarkReading(const std::shared_ptr<Member>& member) {
  MarkWaiting(member, Member::Wait::kReading);
}

void ConnectionBound::MarkWaiting(const std::shared_ptr<Member>& member, Member::Wait wait) {
  std::lock_guard lock(mu_);
  // Marked again with the same wait, a member keeps its place in line.
  if (!member->counted_ || member->wait_ == wait) return;
  Unwait(*member);
  member->wait_ = wait;
  member->taken_ = false;
  Member::WaitList& all = waiting_.Of(wait);
  member->wait_at_ = all.insert(all.end(), member);
  Member::WaitList& own = addresses_[member->address_].waiting.Of(wait);
  member->address_wait_at_ = own.insert(own.end(), member);
}

bool ConnectionBound::MarkBusy(Member& member) {
  std::lock_guard lock(mu_);
  Unwait(member);
  return !member.taken_;
}

size_t ConnectionBound::Open() const {
  std::lock_guard lock(mu_);
  return open_;
}

std::shared_ptr<ConnectionBound::Member> ConnectionBound::Take(Waiting& waiting) {
  if (auto idle = TakeFrom(waiting.idle)) return idle;
  return TakeFrom(waiting.reading);
}

std::shared_ptr<ConnectionBound::Member> ConnectionBound::TakeFrom(Member::WaitList& list) {
  for (const std::weak_ptr<Member>& entry : list) {
    if (auto member = entry.lock()) {
      // Erases the entry the loop stands on, so the loop must not go on after it.
      Unwait(*member);
      member->taken_ = true;
      return member;
    }
  }
  return nullptr;
}

void ConnectionBound::Unwait(Member& member) {
  if (member.wait_ == Member::Wait::kNone) return;
  waiting_.Of(member.wait_).erase(member.wait_at_);
  addresses_[member.address_].waiting.Of(member.wait_).erase(member.address_wait_at_);
  member.wait_ = Member::Wait::kNone;
}

}  // namespace tarn::httpserve
