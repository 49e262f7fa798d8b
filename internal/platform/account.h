// The operating system's user accounts as the service tells them apart: the administrator, the
// account this program runs as, and any other; and what an account is for the file system (its
// user, its group and the groups it belongs to), so that file work can be done as it.
//
// Here an account is a user id; a Windows form names the account behind a security identifier.
//
// Thread-safety: plain functions and values; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tarn::platform {

using AccountID = uint32_t;

// No account of that id or name is known to the system.
inline constexpr base::ErrorKind ErrNoAccount{"no such user account"};

struct Account {
  AccountID id = 0;
  std::string name;
  uint32_t group = 0;            // the primary group
  std::vector<uint32_t> groups;  // every group it belongs to, the primary one included

  bool operator==(const Account&) const = default;
};

// The account that administers the machine (root).
bool IsAdministrator(AccountID id);

// The account this program runs as, with the groups it started with.
const Account& ProgramAccount();

// Whether a program of that account may be this system's service as this program sees it:
// the administrator's, or one of this program's own account (a service that this user's
// command line started). Any other account's program is an impostor to this one.
bool MayBeTheService(AccountID id);

// An account with its groups, by id or by name, from the system's user database.
base::Result<Account> FindAccount(AccountID id);
base::Result<Account> FindAccount(std::string_view name);

}  // namespace tarn::platform
