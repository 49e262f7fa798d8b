#include "internal/client/localapi/display_user.h"

#include <system_error>

#include "internal/base/task.h"

namespace tarn::client {

std::shared_ptr<DisplayUser> DisplayUser::Make(base::Clock& clock, LookupFn lookup) {
  return std::shared_ptr<DisplayUser>(new DisplayUser(clock, std::move(lookup)));
}

bool DisplayUser::Stale(std::unique_lock<std::mutex>&) const {
  return !asked_ || clock_.Mono() - *asked_ >= kFresh;
}

bool DisplayUser::Refresh(std::unique_lock<std::mutex>&) {
  if (looking_) return true;
  looking_ = true;
  const base::MonoTime asked = clock_.Mono();
  const uint64_t number = begun_ + 1;
  try {
    base::StartTask("display user lookup", [self = shared_from_this(), asked, number] {
      self->LookUp(asked, number);
    });
  } catch (const std::system_error&) {
    looking_ = false;
    return false;
  }
  begun_ = number;
  looking_since_ = asked;
  return true;
}

void DisplayUser::LookUp(base::MonoTime asked, uint64_t number) {
  std::optional<platform::AccountID> user = lookup_();
  {
    std::lock_guard lock(mu_);
    user_ = user;
    asked_ = asked;
    answered_ = number;
    looking_ = false;
  }
  looked_up_.notify_all();
}

std::optional<platform::AccountID> DisplayUser::Known() {
  std::unique_lock lock(mu_);
  if (Stale(lock)) (void)Refresh(lock);
  return user_;
}

std::optional<platform::AccountID> DisplayUser::Fresh() {
  std::unique_lock lock(mu_);
  if (!Stale(lock)) return user_;
  // A lookup that runs already may have begun more than kFresh ago (the session manager can
  // take seconds), before a session switch: its answer does not do, the next one's does.
  const auto running_for = clock_.Mono() - looking_since_;
  const bool running_will_do = looking_ && running_for < kFresh;
  const uint64_t wanted = running_will_do ? begun_ : begun_ + 1;
  for (;;) {
    looked_up_.wait(lock, [this] { return !looking_; });
    if (answered_ >= wanted) return user_;
    if (!Refresh(lock)) {
      // No task to ask on: this caller may wait, so it asks itself.
      lock.unlock();
      const std::optional<platform::AccountID> user = lookup_();
      return user;
    }
  }
}

}  // namespace tarn::client
