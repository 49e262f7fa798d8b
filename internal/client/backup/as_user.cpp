/*
 * Runs the calls of a backup store under one account's identity and converts between a full
 * account and the short record of it that the settings keep. A wrapped call takes the identity,
 * forwards to the store and gives the identity back on return; when it cannot be taken, the call
 * fails and the store is not touched. The record holds only uid and name, so turning it back into
 * an account means looking the uid up again.
 */
#include "internal/client/backup/as_user.h"

#include <fmt/format.h>

namespace tarn::client {
namespace {

// Offers what the store it wraps offers beside Store: refs, the leases of running backups and
// the repair of damaged chunks, each as the user.
class AsUserStore final : public backup::Store,
                          public backup::RefsStore,
                          public backup::LeasingStore,
                          public backup::RepairingStore {
 public:
  // The casts borrow from store_, so store_ must stay declared first: members are initialized in
  // the order of declaration. A cast gives null when the wrapped store lacks that interface, and
  // the methods below test for it.
  AsUserStore(std::unique_ptr<backup::Store> store, platform::Account user)
      : store_(std::move(store)),
        refs_(dynamic_cast<backup::RefsStore*>(store_.get())),
        leasing_(dynamic_cast<backup::LeasingStore*>(store_.get())),
        repairing_(dynamic_cast<backup::RepairingStore*>(store_.get())),
        user_(std::move(user)) {}

  base::Result<void> DeleteSnapshot(const base::Context& ctx, std::string_view name) override {
    return As([&] { return store_->DeleteSnapshot(ctx, name); });
  }
  base::Result<base::Bytes> GetChunk(const base::Context& ctx, std::string_view id) override {
    return As([&] { return store_->GetChunk(ctx, id); });
  }
  base::Result<size_t> GetChunkInto(const base::Context& ctx, std::string_view id,
                                    backup::RawBuffer& buffer) override {
    return As([&] { return store_->GetChunkInto(ctx, id, buffer); });
  }
  base::Result<base::Bytes> GetSnapshot(const base::Context& ctx, std::string_view name) override {
    return As([&] { return store_->GetSnapshot(ctx, name); });
  }
  base::Result<std::vector<std::string>> Missing(const base::Context& ctx,
                                                 const std::vector<std::string>& ids) override {
    return As([&] { return store_->Missing(ctx, ids); });
  }
  backup::Pruned Prune(const base::Context& ctx, const std::vector<std::string>& keep) override {
    // Pruned is not a Result, so As does not fit here and the failure goes into err. The guard has
    // a name so that it lives until the store's call has returned.
    auto as = platform::ActAs::Enter(user_);
    if (!as) return {.err = as.error()};
    return store_->Prune(ctx, keep);
  }
  base::Result<void> PutChunk(const base::Context& ctx, std::string_view id,
                              base::ByteView blob) override {
    return As([&] { return store_->PutChunk(ctx, id, blob); });
  }
  base::Result<void> PutSnapshot(const base::Context& ctx, std::string_view name,
                                 base::ByteView summary, base::ByteView manifest) override {
    return As([&] { return store_->PutSnapshot(ctx, name, summary, manifest); });
  }
  base::Result<std::vector<backup::SnapshotBlob>> Snapshots(const base::Context& ctx) override {
    return As([&] { return store_->Snapshots(ctx); });
  }
  base::Result<backup::Stats> Stats(const base::Context& ctx) override {
    return As([&] { return store_->Stats(ctx); });
  }
  base::Result<void> PutRefs(const base::Context& ctx, std::string_view name,
                             std::vector<backup::Digest> ids) override {
    if (refs_ == nullptr) return {};  // a store without refs keeps none
    return As([&] { return refs_->PutRefs(ctx, name, std::move(ids)); });
  }
  base::Result<std::unique_ptr<backup::RunLease>> BeginRun(const base::Context& ctx) override {
    // Success with a null lease: a caller has to test the pointer as well as the error.
    if (leasing_ == nullptr) return std::unique_ptr<backup::RunLease>();
    return As([&] { return leasing_->BeginRun(ctx); });
  }
  base::Result<void> TakeOutDamaged(const base::Context& ctx, std::string_view id,
                                    std::string_view copy_digest) override {
    // Unlike missing refs or leases this is an error, since success would tell the caller that the
    // damaged chunk is gone.
    if (repairing_ == nullptr) {
      return base::Fail(base::Error("this store cannot take a damaged chunk out"));
    }
    return As([&] { return repairing_->TakeOutDamaged(ctx, id, copy_digest); });
  }

 private:
  // Works for functions that give a Result, because a failed switch is returned as
  // std::unexpected. The value of fn() is made before the guard is destroyed, so all of fn runs as
  // the user.
  template <class F>
  auto As(F&& fn) -> std::invoke_result_t<F> {
    auto as = platform::ActAs::Enter(user_);
    if (!as) return std::unexpected<base::Error>(as.error());
    return fn();
  }

  std::unique_ptr<backup::Store> store_;
  backup::RefsStore* refs_;
  backup::LeasingStore* leasing_;
  backup::RepairingStore* repairing_;
  // Never changes after construction, so calls from several tasks can read it without a lock.
  const platform::Account user_;
};

}  // namespace

std::optional<LocalUser> ChosenBy(const std::optional<platform::Account>& account) {
  if (!account) return std::nullopt;
  return LocalUser{.uid = account->id, .name = account->name};
}

base::Result<std::optional<platform::Account>> AccountOf(const std::optional<LocalUser>& user) {
  if (!user) return std::nullopt;
  // The uid alone decides; the recorded name serves only the message below, so a renamed account
  // is still found.
  auto found = platform::FindAccount(user->uid);
  if (!found) {
    // Only a missing account gets the message about the user; other lookup failures pass through
    // as they are.
    if (base::Is(found.error(), platform::ErrNoAccount)) {
      return base::Fail(base::Errorf(
          "the user {} who set up these backups is no longer on this PC", user->name));
    }
    return base::Fail(found.error());
  }
  return std::optional<platform::Account>(std::move(*found));
}

std::unique_ptr<backup::Store> StoreAsUser(std::unique_ptr<backup::Store> store,
                                           std::optional<platform::Account> user) {
  // No user becomes the program's own account rather than no switch at all. Otherwise a restore
  // task that runs as a user would also read the service's place as that user.
  return std::make_unique<AsUserStore>(std::move(store),
                                       user ? std::move(*user) : platform::ProgramAccount());
}

}  // namespace tarn::client
