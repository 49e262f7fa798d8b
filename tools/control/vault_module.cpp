// The vault service under /api/v1/vault: the password manager's sealed vaults, kept in a file
// beside the server's state file, with account passwords checked against the server's accounts.
#include <memory>
#include <mutex>

#include "tools/control/control_service.h"
#include "tools/control/module.h"
#include "tools/control/vault_routes.h"
#include "tools/control/vault_store.h"

namespace tarn::controlserver {
namespace {

// Beside the state file, so that one folder holds everything the server keeps.
std::string VaultPath(const std::string& state_path) {
  return state_path.empty() ? std::string() : state_path + ".vault";
}

// The control protocol's own checks of an account. The password check is made on first use,
// since making it hashes a stand-in password, which would slow the server's start.
class Accounts {
 public:
  explicit Accounts(ServerEnv& env)
      : store_(env.store), clock_(env.clock), log_(env.log), cost_(env.password_cost) {}

  AccountCheck Check(std::string_view email, std::string_view password) {
    std::call_once(made_, [this] {
      accounts_ = std::make_unique<ControlService>(store_, clock_, log_, ControlSettings{}, cost_);
    });
    auto ok = accounts_->CheckPassword(email, password);
    if (ok) return AccountCheck::kRight;
    const auto* answer = base::As<HttpResponse>(ok.error());
    return answer != nullptr && answer->status == 403 ? AccountCheck::kClosed
                                                      : AccountCheck::kWrong;
  }

  bool Open(std::string_view email) const {
    const std::string key = NormalizeEmail(email);
    return store_.Read([&](const ControlState& st) {
      const Account* acc = st.FindAccount(key);
      return acc != nullptr && !acc->closed;
    });
  }

 private:
  ControlStore& store_;
  base::Clock& clock_;
  base::LogFn log_;
  PasswordCost cost_;
  std::once_flag made_;
  std::unique_ptr<ControlService> accounts_;
};

base::Result<void> InstallVault(ServerEnv& env) {
  auto accounts = std::make_shared<Accounts>(env);
  auto store = VaultStore::Open(VaultStoreOptions{
      .path = VaultPath(env.store.Path()),
      .check_account = [accounts](
                           std::string_view email,
                           std::string_view password) { return accounts->Check(email, password); },
      .account_open = [accounts](std::string_view email) { return accounts->Open(email); },
      .clock = &env.clock,
  });
  if (!store) return base::Fail(store.error());
  AddVaultRoutes(env.routes, std::shared_ptr<VaultStore>(std::move(*store)), env.log,
                 env.clock);
  return {};
}

}  // namespace

Module VaultModule() { return Module{.name = "vault", .flags = {}, .install = InstallVault}; }

}  // namespace tarn::controlserver
