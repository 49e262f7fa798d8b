// The task's file-system identity. setfsuid and setfsgid act on the calling thread alone; the
// group list is set with the raw system call, because the C library's setgroups changes the
// groups of every thread of the process.
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "internal/base/system_error.h"
#include "internal/platform/act_as.h"

namespace tarn::platform {
namespace {

// An id no account has: setfsuid and setfsgid then change nothing and tell the current one.
constexpr uint32_t kAskOnly = static_cast<uint32_t>(-1);

bool SetGroups(const std::vector<uint32_t>& groups) {
  const std::vector<gid_t> list(groups.begin(), groups.end());
  return ::syscall(SYS_setgroups, list.size(), list.data()) == 0;
}

// Takes the identity; false when the system did not take all of it. The group list goes
// first: changing it asks for a right that an administrator's task keeps whatever its file
// identity is.
bool Apply(const ActAs::Identity& id) {
  const bool groups = SetGroups(id.groups);
  ::setfsgid(id.group);
  ::setfsuid(id.user);
  return groups && static_cast<uint32_t>(::setfsgid(kAskOnly)) == id.group &&
         static_cast<uint32_t>(::setfsuid(kAskOnly)) == id.user;
}

}  // namespace

ActAs::Identity ActAs::Current() {
  Identity id{.user = static_cast<uint32_t>(::setfsuid(kAskOnly)),
              .group = static_cast<uint32_t>(::setfsgid(kAskOnly))};
  const int n = ::getgroups(0, nullptr);
  if (n > 0) {
    std::vector<gid_t> list(static_cast<size_t>(n));
    const int got = ::getgroups(n, list.data());
    if (got > 0) id.groups.assign(list.begin(), list.begin() + got);
  }
  return id;
}

base::Result<ActAs> ActAs::Enter(const Account& account) {
  Identity before = Current();
  Identity want{.user = account.id, .group = account.group, .groups = account.groups};
  // The system keeps a group list sorted, and so compares it.
  std::ranges::sort(want.groups);
  want.groups.erase(std::unique(want.groups.begin(), want.groups.end()), want.groups.end());
  std::ranges::sort(before.groups);
  if (want == before) return ActAs(std::nullopt);
  errno = 0;
  if (!Apply(want)) {
    const int err = errno;
    (void)Apply(before);
    return base::Fail(base::Errorf("this service cannot act as the user {}: {}", account.name,
                                   base::ErrnoError(err == 0 ? EPERM : err)));
  }
  return ActAs(std::move(before));
}

ActAs::~ActAs() {
  if (before_) (void)Apply(*before_);
}

}  // namespace tarn::platform
