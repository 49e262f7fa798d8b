#include "internal/client/localapi/caller.h"

#include <chrono>
#include <memory>
#include <mutex>

#include "internal/platform/display_session.h"
#include "internal/platform/socket_owner.h"

namespace tarn::client {
namespace {

// Who is at the screen changes rarely, while a page or a tray asks every few seconds.
constexpr base::Duration kDisplayUserFresh = std::chrono::seconds(2);

// The user at the PC's screen, asked of the display sessions at most every kDisplayUserFresh.
class DisplayUser {
 public:
  DisplayUser(base::Clock& clock, platform::Registry registry)
      : clock_(clock), registry_(std::move(registry)) {}

  std::optional<platform::AccountID> Get() {
    std::lock_guard lock(mu_);
    const base::Time now = clock_.Now();
    if (!asked_ || now - *asked_ >= kDisplayUserFresh) {
      asked_ = now;
      user_.reset();
      if (auto session = platform::ActiveDisplaySession(registry_); session &&
                                                                     !session->user.empty()) {
        if (auto account = platform::FindAccount(session->user)) user_ = account->id;
      }
    }
    return user_;
  }

 private:
  base::Clock& clock_;
  const platform::Registry registry_;
  std::mutex mu_;
  std::optional<base::Time> asked_;  // guarded by mu_, as is user_
  std::optional<platform::AccountID> user_;
};

}  // namespace

base::Result<std::optional<platform::Account>> Caller::FileAccount() const {
  switch (standing) {
    case Standing::kAdministrator:
    case Standing::kService:
      return std::nullopt;
    case Standing::kDisplayUser: {
      auto found = platform::FindAccount(*account);
      if (!found) return base::Fail(found.error());
      return std::optional<platform::Account>(std::move(*found));
    }
    case Standing::kOther:
      break;
  }
  return base::Fail(base::Error(std::string(kOnlyOwners)));
}

FindCallerFn SystemCallers(base::Clock& clock, platform::Registry registry) {
  auto display = std::make_shared<DisplayUser>(clock, std::move(registry));
  return [display](const ConnectionEnds& ends) {
    Caller caller;
    auto owner = platform::PeerAccount(ends.local, ends.remote);
    if (!owner) return caller;
    caller.account = *owner;
    if (platform::IsAdministrator(*owner)) {
      caller.standing = Standing::kAdministrator;
    } else if (*owner == platform::ProgramAccount().id) {
      caller.standing = Standing::kService;
    } else if (display->Get() == *owner) {
      caller.standing = Standing::kDisplayUser;
    }
    return caller;
  };
}

}  // namespace tarn::client
