// File work of backups as the user who asked for it. A backup place (the folders backed up and
// a local backup folder) that a user other than the administrator chose is read and written as
// that user, so that it backs up only what that user may read and keeps copies only where that
// user may write; a restore that such a user asks for writes as that user, so that it lands
// only where that user may write and belongs to that user. The service's own choices (the
// administrator's) keep the service's identity.
//
// Thread-safety: plain functions; a StoreAsUser may be called from any task, as its store.
#pragma once

#include <memory>
#include <optional>
#include <type_traits>

#include "internal/backup/store.h"
#include "internal/base/error.h"
#include "internal/client/state_records.h"
#include "internal/platform/account.h"
#include "internal/platform/act_as.h"

namespace tarn::client {

// The record of who chose a setting: none for the service itself.
std::optional<LocalUser> ChosenBy(const std::optional<platform::Account>& account);

// The account of a recorded user, with its groups as they are now; none for the service.
base::Result<std::optional<platform::Account>> AccountOf(const std::optional<LocalUser>& user);

// Runs fn as the recorded user (none: as the calling task is); fn gives a Result.
template <class F>
auto AsUser(const std::optional<LocalUser>& user, F&& fn) -> std::invoke_result_t<F> {
  auto account = AccountOf(user);
  if (!account) return std::unexpected<base::Error>(account.error());
  return platform::AsAccount(*account, std::forward<F>(fn));
}

// A store whose every call does its file work as one account (none: as the service), whatever
// the identity of the task that calls it: a restore reads the place as whoever chose it and
// writes its files as whoever restores.
std::unique_ptr<backup::Store> StoreAsUser(std::unique_ptr<backup::Store> store,
                                           std::optional<platform::Account> user);

}  // namespace tarn::client
