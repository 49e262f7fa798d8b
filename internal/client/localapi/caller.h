// Who calls the local API: the account of the program at the other end of the connection, as
// the system names it, and what that account may do here. The administrator, the account the
// service runs as and the user signed in at this PC's screen (whose tray, window, browser and
// command line call it) may do everything; any other account of the PC may look at the views,
// without their secrets, and do nothing else. An account the system cannot name counts as
// another account.
//
// Thread-safety: Caller is a plain value; a FindCallerFn may be called from any task.
#pragma once

#include <functional>
#include <optional>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/net/ip_addr.h"
#include "internal/platform/account.h"
#include "internal/platform/registry.h"

namespace tarn::client {

// The two ends of a request's connection, as the server sees them.
struct ConnectionEnds {
  net::AddrPort local;
  net::AddrPort remote;
};

enum class Standing {
  kOther,          // another account of this PC, or one the system could not name
  kDisplayUser,    // the user signed in at this PC's screen
  kService,        // the account the service runs as
  kAdministrator,  // the account that administers the PC
};

struct Caller {
  std::optional<platform::AccountID> account;  // none: the system could not name it
  Standing standing = Standing::kOther;

  // Whether the caller may change anything (every route but the views).
  bool MayAct() const { return standing != Standing::kOther; }
  // The account whose file-system identity does the file work this caller asks for: none for
  // the administrator and the service's own account, for which the service works as itself.
  base::Result<std::optional<platform::Account>> FileAccount() const;
};

// The text of the refusal that a caller who may not act gets.
inline constexpr std::string_view kOnlyOwners =
    "only an administrator or the user signed in at this PC can do this";

// How a caller is named: with what is known now (on the server's one I/O thread, which must
// never wait for a lookup), or with an answer no older than its cache allows (on a request's
// own task).
enum class CallerLookup { kKnownNow, kFresh };

using FindCallerFn = std::function<Caller(const ConnectionEnds& ends, CallerLookup lookup)>;

// Finds callers through the system: the owner of the connection's far end, compared with the
// administrator, the service's own account and the user of the display session (which the
// registry's settings may name; read again at most every 2 s, on `clock`, on a task of its
// own: see DisplayUser).
FindCallerFn SystemCallers(base::Clock& clock,
                           platform::Registry registry = platform::Registry::Machine());

}  // namespace tarn::client
