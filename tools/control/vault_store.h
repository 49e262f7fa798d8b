// The vault service's storage and rules: one vault per account e-mail with the sealed key
// blocks and items that the password manager's scripts send, a revision counter that every
// change of an item moves on, and the open sessions.
//
// The service never sees a master password, a key or an entry in the clear. Of the proofs
// (`auth`, `recovery_auth`) and of the session tokens it keeps only salted hashes, so its file
// cannot be replayed as a login. For an unknown e-mail, prelogin answers stable made-up salts,
// so that it does not tell which e-mails have a vault.
//
// Refusals carry their answer as the error's detail (see Refuse in control_service.h). Every
// member is a transaction on the store's file: a refused change, or one whose save fails,
// leaves everything as it was. Sessions live in memory only. Safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "tools/control/persisted.h"
#include "tools/control/vault_records.h"

namespace tarn::controlserver {

// What the server's accounts say of an e-mail and its account password.
enum class AccountCheck { kRight, kWrong, kClosed };

struct VaultStoreOptions {
  std::string path;  // the store's file; empty keeps everything in memory
  // Checks an account password; supplied by the server's accounts. Slow. None: all wrong.
  std::function<AccountCheck(std::string_view email, std::string_view password)> check_account;
  // Whether the e-mail's account is still open. None: every account is.
  std::function<bool(std::string_view email)> account_open;
  base::Clock* clock = &base::RealClock();
};

struct VaultState;

// The longest sealed text (an entry, a key) that the store takes, and the most entries an
// import may hold.
inline constexpr size_t kVaultMaxSealedText = 1 << 20;
inline constexpr size_t kVaultMaxImport = 1000;

class VaultStore {
 public:
  // Loads the file when it exists.
  static base::Result<std::unique_ptr<VaultStore>> Open(VaultStoreOptions opts);
  ~VaultStore();

  VaultPrelogin Prelogin(const VaultEmailRequest& req);
  base::Result<VaultOpened> Login(const VaultLoginRequest& req);
  base::Result<VaultOpened> Setup(const VaultSetupRequest& req);
  base::Result<VaultRecoverReply> Recover(const VaultRecoverRequest& req);
  base::Result<VaultOpened> FinishRecovery(const VaultRecoverFinishRequest& req);
  base::Result<void> StartOver(const VaultStartOverRequest& req);
  // Ends the session of the token, if it names one.
  void Logout(std::string_view token);
  // The refusal (401) unless the token names an open session.
  base::Result<void> CheckSession(std::string_view token) const;

  // The operations of an open session; a token that names none is refused with 401.
  base::Result<VaultItemsReply> Sync(std::string_view token);
  base::Result<VaultItemsReply> Add(std::string_view token, const VaultNewItem& req);
  // Refused with 409 when the item changed since `base`, 404 when it is gone.
  base::Result<VaultItemReply> Update(std::string_view token, std::string_view id,
                                      const VaultItemUpdate& req);
  // Removing an item that is gone already succeeds without a change.
  base::Result<VaultRevisionReply> Remove(std::string_view token, std::string_view id);
  base::Result<VaultRevisionReply> Import(std::string_view token, const VaultImportRequest& req);
  // Replaces the master block; every other session of the vault ends.
  base::Result<void> ChangePassword(std::string_view token, const VaultPasswordRequest& req);
  base::Result<void> NewRecoveryCode(std::string_view token, const VaultRecoveryCodeRequest& req);

 private:
  VaultStore(VaultStoreOptions opts, std::unique_ptr<Persisted<VaultState>> data);
  // The refusal unless the password is the open account's.
  base::Result<void> CheckAccount(std::string_view email, std::string_view password) const;
  // The refusal when the account of the e-mail is closed.
  base::Result<void> CheckAccountOpen(std::string_view email) const;

  VaultStoreOptions opts_;
  std::unique_ptr<Persisted<VaultState>> data_;
};

}  // namespace tarn::controlserver
