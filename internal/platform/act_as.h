// File work as another account. While an ActAs lives, the system checks every file access of
// the calling task against the account's user, group and groups, exactly as for a program of
// that account, and what the task creates belongs to the account; tasks that the task starts
// meanwhile carry the same identity for their whole life. So the service, which may open
// anything, backs up only what a user may read and restores only where the user may write.
//
// Here through the task's file-system user and group (setfsuid, setfsgid) and its own group
// list; only the administrator's program may take another account's identity.
//
// Thread-safety: an ActAs belongs to the task that entered it and must end on that task.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/platform/account.h"

namespace tarn::platform {

class ActAs {
 public:
  // Takes the account's file-system identity for the calling task; with the identity it has
  // already, nothing changes. Fails when this program may not act as others.
  static base::Result<ActAs> Enter(const Account& account);
  ActAs(ActAs&& other) noexcept : before_(std::exchange(other.before_, std::nullopt)) {}
  ActAs& operator=(ActAs&&) = delete;
  ActAs(const ActAs&) = delete;
  ~ActAs();  // back to the identity before

  // The file-system identity of the calling task; its groups in the system's order.
  struct Identity {
    uint32_t user = 0;
    uint32_t group = 0;
    std::vector<uint32_t> groups;
    bool operator==(const Identity&) const = default;
  };
  static Identity Current();

 private:
  explicit ActAs(std::optional<Identity> before) : before_(std::move(before)) {}
  std::optional<Identity> before_;  // none: nothing was changed
};

// Runs fn as the account (none: as the calling task is) and gives its result, or the error of
// taking the identity.
template <class F>
auto AsAccount(const std::optional<Account>& account, F&& fn)
    -> std::invoke_result_t<F> {
  if (!account) return fn();
  auto as = ActAs::Enter(*account);
  if (!as) return std::unexpected<base::Error>(as.error());
  return fn();
}

}  // namespace tarn::platform
