// Accounts from the system's user and group databases (passwd and group, through NSS).
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "internal/base/system_error.h"
#include "internal/platform/account.h"

namespace tarn::platform {
namespace {

// The groups of a user as a login would give them.
std::vector<uint32_t> GroupsOf(const char* name, gid_t group) {
  int n = 32;
  std::vector<gid_t> list(static_cast<size_t>(n));
  while (getgrouplist(name, group, list.data(), &n) < 0) list.resize(static_cast<size_t>(n));
  return {list.begin(), list.begin() + n};
}

Account FromPasswd(const passwd& pw) {
  return {.id = pw.pw_uid, .name = pw.pw_name, .group = pw.pw_gid,
          .groups = GroupsOf(pw.pw_name, pw.pw_gid)};
}

// Looks one entry up with a buffer that grows as the database asks.
template <class Lookup>
base::Result<Account> FindWith(Lookup lookup, std::string_view what) {
  std::vector<char> buf(4096);
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    const int err = lookup(&pw, buf.data(), buf.size(), &found);
    if (err == ERANGE) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (err != 0) return base::Fail(base::ErrnoError(fmt::format("user account {}", what), err));
    if (found == nullptr) {
      return base::Fail(base::KindErrorf(ErrNoAccount, "no user account {}", what));
    }
    return FromPasswd(pw);
  }
}

// The program's own identity, read before any task exists: tasks may later do file work as
// other accounts, and a reading taken on one of them would see that account's groups.
Account ReadProgramAccount() {
  Account self{.id = geteuid(), .group = getegid()};
  if (auto found = FindAccount(self.id)) self.name = found->name;
  const int n = getgroups(0, nullptr);
  if (n > 0) {
    std::vector<gid_t> list(static_cast<size_t>(n));
    const int got = getgroups(n, list.data());
    if (got > 0) self.groups.assign(list.begin(), list.begin() + got);
  }
  return self;
}

const Account kProgramAccount = ReadProgramAccount();

}  // namespace

bool IsAdministrator(AccountID id) { return id == 0; }

const Account& ProgramAccount() { return kProgramAccount; }

bool MayBeTheService(AccountID id) { return IsAdministrator(id) || id == kProgramAccount.id; }

base::Result<Account> FindAccount(AccountID id) {
  return FindWith(
      [id](passwd* pw, char* buf, size_t len, passwd** found) {
        return getpwuid_r(id, pw, buf, len, found);
      },
      std::to_string(id));
}

base::Result<Account> FindAccount(std::string_view name) {
  const std::string n(name);
  return FindWith(
      [&n](passwd* pw, char* buf, size_t len, passwd** found) {
        return getpwnam_r(n.c_str(), pw, buf, len, found);
      },
      fmt::format("{:?}", n));
}

}  // namespace tarn::platform
