/*
 * Grants or refuses bytes from one budget under a mutex. Take tries the vouched room first, then
 * the open room, and changes no count until a body has passed every check of its room. The grant
 * records which tables were charged, so Give can undo exactly that.
 */
#include "internal/httpserve/body_budget.h"

#include <algorithm>

namespace tarn::httpserve {

bool BodyBudget::FitsShare(const Table& table, std::string_view key, size_t bytes,
                           size_t share) const {
  if (share == 0) return true;
  const auto at = table.find(key);
  const size_t held = at == table.end() ? 0 : at->second;
  // Testing bytes first keeps share - bytes from wrapping: with a share of 20 and 10 held, 10 more
  // fit but 11 do not.
  return bytes <= share && held <= share - bytes;
}

void BodyBudget::Add(Table& table, std::string_view key, size_t bytes) {
  auto at = table.find(key);
  if (at == table.end()) at = table.emplace(std::string(key), 0).first;
  at->second += bytes;
}

void BodyBudget::Remove(Table& table, const std::string& key, size_t bytes) {
  auto at = table.find(key);
  if (at == table.end()) return;
  at->second -= std::min(at->second, bytes);
  // Dropping empty entries keeps the table from growing with every key ever seen.
  if (at->second == 0) table.erase(at);
}

BodyBudget::Grant BodyBudget::Take(size_t bytes, std::string_view address,
                                   std::string_view caller) {
  Grant grant{.bytes = bytes, .address = std::string(address), .caller = std::string(caller)};
  std::lock_guard lock(mu_);
  if (bytes > limits_.total - std::min(held_, limits_.total)) return grant;
  if (!caller.empty() && FitsShare(vouched_by_caller_, caller, bytes, limits_.per_caller) &&
      FitsShare(vouched_by_address_, address, bytes, limits_.per_address)) {
    grant.standing = Grant::Standing::kVouched;
    Add(vouched_by_caller_, caller, bytes);
    Add(vouched_by_address_, address, bytes);
    held_ += bytes;
    return grant;
  }
  // Only open bodies are kept out of the reserve: with a total of 100 and 40 reserved they share
  // 60, while vouched ones may go beyond 40.
  const size_t open_room = limits_.total - std::min(limits_.reserved, limits_.total);
  if (bytes > open_room - std::min(open_held_, open_room) ||
      !FitsShare(open_by_address_, address, bytes, limits_.per_address)) {
    return grant;
  }
  grant.standing = Grant::Standing::kOpen;
  Add(open_by_address_, address, bytes);
  open_held_ += bytes;
  held_ += bytes;
  return grant;
}

// Call once per grant: nothing marks it as returned, so a second call would take off bytes that
// other bodies hold.
void BodyBudget::Give(const Grant& grant) {
  if (!grant.Granted()) return;
  std::lock_guard lock(mu_);
  held_ -= std::min(held_, grant.bytes);
  if (grant.Vouched()) {
    Remove(vouched_by_caller_, grant.caller, grant.bytes);
    Remove(vouched_by_address_, grant.address, grant.bytes);
  } else {
    open_held_ -= std::min(open_held_, grant.bytes);
    Remove(open_by_address_, grant.address, grant.bytes);
  }
}

size_t BodyBudget::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

}  // namespace tarn::httpserve
