/*
 * Names the account at a connection's far end and ranks it: administrator first, then the
 * service's own account, then the user at the screen. FileAccount later turns that standing into
 * the identity for file work. Copies of the returned function share one DisplayUser, which
 * supplies the screen's user.
 */
#include "internal/client/localapi/caller.h"

#include "internal/client/localapi/display_user.h"
#include "internal/platform/display_session.h"
#include "internal/platform/socket_owner.h"

namespace tarn::client {
namespace {

// The user at the PC's screen as the display sessions name it.
std::optional<platform::AccountID> AskDisplayUser(const platform::Registry& registry) {
  auto session = platform::ActiveDisplaySession(registry);
  if (!session || session->user.empty()) return std::nullopt;
  auto account = platform::FindAccount(session->user);
  if (!account) return std::nullopt;
  return account->id;
}

}  // namespace

base::Result<std::optional<platform::Account>> Caller::FileAccount() const {
  switch (standing) {
    case Standing::kAdministrator:
    case Standing::kService:
      return std::nullopt;
    case Standing::kDisplayUser: {
      // The pointer is set here, since SystemCallers fills account before it grants a standing. A
      // failed lookup must stay an error: nullopt would mean working as the service itself.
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
  auto display = DisplayUser::Make(clock, [registry = std::move(registry)] {
    return AskDisplayUser(registry);
  });
  (void)display->Known();  // the first answer is on its way before the first caller
  return [display](const ConnectionEnds& ends, CallerLookup lookup) {
    Caller caller;
    auto owner = platform::PeerAccount(ends.local, ends.remote);
    // An unnamed owner leaves the defaults, no account and kOther, so MayAct is false.
    if (!owner) return caller;
    caller.account = *owner;
    if (platform::IsAdministrator(*owner)) {
      caller.standing = Standing::kAdministrator;
    } else if (*owner == platform::ProgramAccount().id) {
      // Tested last, so the administrator and the service never need the display lookup. An empty
      // answer equals no owner.
      caller.standing = Standing::kService;
    } else if ((lookup == CallerLookup::kKnownNow ? display->Known() : display->Fresh()) ==
               *owner) {
      caller.standing = Standing::kDisplayUser;
    }
    return caller;
  };
}

}  // namespace tarn::client
