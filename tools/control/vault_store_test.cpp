/*
 * Exercises the vault store through its public members, with random values in the shapes it
 * accepts and a fake clock that moves only when told. The fixture opens an in-memory store with
 * one known account; tests usually set up a vault, keep the returned token and compare statuses,
 * revisions and items. StatusOf turns results into HTTP numbers, so refusals read as 400, 401,
 * 403, 404 or 409. A derived fixture puts the store on disk to check what the file holds, what a
 * restart keeps and what a failed save undoes.
 */
#include "tools/control/vault_store.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/clock.h"
#include "internal/base/encoding.h"
#include "internal/base/random.h"
#include "internal/base/temp_dir_test.h"
#include "tools/control/http.h"
#include "tools/control/random_b64_test.h"
#include "tools/control/testing.h"

namespace tarn::controlserver {
namespace {

// The one address and password that the fixture's account check accepts.
constexpr std::string_view kEmail = "ann@example.com";
constexpr std::string_view kAccountPassword = "account pw";

using testing::RandomB64;

// What the scripts send: salts of 16 bytes, proofs of 32, sealed values beginning with 0x01.
std::string Salt() { return RandomB64(16); }
std::string Proof() { return RandomB64(32); }
// 48 bytes with the version byte in front, well above the 29 that a sealed value needs at least.
std::string Sealed() { return RandomB64(48, 0x01); }

// 1000 rounds differ from the 600000 reported for unknown e-mails, so a test can tell a stored
// count from the default.
VaultMasterBlock Master(std::string auth) { return {1000, Salt(), std::move(auth), Sealed()}; }
VaultRecoveryBlock Recovery(std::string auth) { return {Salt(), std::move(auth), Sealed()}; }

// An error that carries no HttpResponse counts as 500. That is how an internal failure, such as a
// save that did not work, is told apart from a deliberate refusal.
int StatusOf(const base::Error& err) {
  const HttpResponse* answer = base::As<HttpResponse>(err);
  return answer ? answer->status : 500;
}

template <class T>
int StatusOf(const base::Result<T>& r) {
  return r ? 200 : StatusOf(r.error());
}

// Each test gets its own store, clock and pair of proofs, so nothing carries over from one test to
// another.
class VaultStoreTest : public ::testing::Test {
 protected:
  // An empty path keeps the store in memory; VaultStoreFileTest overrides this to use a file.
  void SetUp() override { store_ = OpenStore(""); }

  // Leaves `account_open` unset, so each account counts as open, and gives the store the fixture's
  // clock.
  std::unique_ptr<VaultStore> OpenStore(const std::string& path) {
    auto store = VaultStore::Open(VaultStoreOptions{
        .path = path,
        .check_account =
            [](std::string_view email, std::string_view password) {
              return email == kEmail && password == kAccountPassword ? AccountCheck::kRight
                                                                     : AccountCheck::kWrong;
            },
        .clock = &clock_,
    });
    EXPECT_TRUE(store) << store.error().Text();
    return std::move(*store);
  }

  // Each call draws new salts and sealed values but reuses the fixture's two proofs. A test that
  // compares what was stored must therefore keep the request it sent, while one that only logs in
  // can use `auth_`.
  VaultSetupRequest SetupRequest() {
    return VaultSetupRequest{
        std::string(kEmail), std::string(kAccountPassword), "app", RandomB64(91), Sealed(),
        Master(auth_),       Recovery(recovery_auth_)};
  }

  // Sets the vault up and returns the session token.
  std::string SetUpVault(VaultStore& store) {
    auto opened = store.Setup(SetupRequest());
    EXPECT_TRUE(opened) << opened.error().Text();
    return opened ? opened->token : "";
  }

  // Declared before `store_`, and so destroyed after it, because the store holds a pointer to this
  // clock.
  base::FakeClock clock_;
  std::string auth_ = Proof();
  std::string recovery_auth_ = Proof();
  std::unique_ptr<VaultStore> store_;
};

// What Setup was given must come back unchanged from Prelogin and Login, since a client could not
// open its own sealed values otherwise.
TEST_F(VaultStoreTest, SetupThenLoginHandsBackTheKeysThatWereSent) {
  const VaultSetupRequest req = SetupRequest();
  auto setup = store_->Setup(req);
  ASSERT_TRUE(setup) << setup.error().Text();
  EXPECT_EQ(setup->email, kEmail);
  EXPECT_EQ(setup->revision, 0);

  // Spaces and capitals in the address must lead to the same vault, which was stored under the
  // normalized form.
  auto pre = store_->Prelogin({" ANN@Example.com "});
  EXPECT_EQ(pre.salt, req.master.salt);
  EXPECT_EQ(pre.iterations, 1000);
  EXPECT_EQ(pre.recovery_salt, req.recovery.recovery_salt);

  auto login = store_->Login({"Ann@Example.COM", auth_, "web"});
  ASSERT_TRUE(login) << login.error().Text();
  EXPECT_EQ(login->keys.user_key, req.master.user_key);
  EXPECT_EQ(login->keys.salt, req.master.salt);
  EXPECT_EQ(login->keys.iterations, 1000);
  EXPECT_EQ(login->keys.public_key, req.public_key);
  EXPECT_EQ(login->keys.private_key, req.private_key);
  // A second login opens a session of its own and does not replace the first; both tokens go on
  // working.
  EXPECT_NE(login->token, setup->token);
  EXPECT_TRUE(store_->Sync(login->token));
  EXPECT_TRUE(store_->Sync(setup->token));
}

// The refusals must not show whether the address or the proof was at fault, so status and text
// have to be the same in all cases.
TEST_F(VaultStoreTest, LoginRefusesAWrongProofAndAnUnknownEmailAlike) {
  SetUpVault(*store_);
  // A well-formed but wrong proof, an empty one, one that does not decode, and the right proof
  // under an address without a vault.
  const struct {
    std::string email, auth;
  } cases[] = {{std::string(kEmail), Proof()},
               {std::string(kEmail), ""},
               {std::string(kEmail), "not base64"},
               {"bob@example.com", auth_}};
  std::string text;
  for (const auto& c : cases) {
    auto r = store_->Login({c.email, c.auth, "web"});
    ASSERT_FALSE(r) << c.email << " " << c.auth;
    EXPECT_EQ(StatusOf(r.error()), 401);
    // The first case sets the text that the later ones are compared with.
    if (text.empty()) text = r.error().Text();
    EXPECT_EQ(r.error().Text(), text);
  }
}

// Covers the account check, the shape checks and the refusal of a second vault.
TEST_F(VaultStoreTest, SetupRefusals) {
  struct Case {
    std::string name;
    // A plain function pointer is enough, since none of the lambdas captures anything.
    void (*change)(VaultSetupRequest&);
    int status;
  };
  // Several cases sit just past a limit: a salt of 15 bytes instead of 16, a proof of 31 instead
  // of 32, a sealed value of 28 where 29 is the least, and 0 rounds where 1 is.
  const Case cases[] = {
      {"wrong account password", [](VaultSetupRequest& r) { r.password = "nope"; }, 401},
      {"no account password", [](VaultSetupRequest& r) { r.password.clear(); }, 401},
      {"no email", [](VaultSetupRequest& r) { r.email = "  "; }, 400},
      {"short salt", [](VaultSetupRequest& r) { r.master.salt = RandomB64(15); }, 400},
      {"auth not base64", [](VaultSetupRequest& r) { r.master.auth = "***"; }, 400},
      {"short recovery proof",
       [](VaultSetupRequest& r) { r.recovery.recovery_auth = RandomB64(31); }, 400},
      {"user key not sealed", [](VaultSetupRequest& r) { r.master.user_key = RandomB64(48, 0x02); },
       400},
      {"user key too short", [](VaultSetupRequest& r) { r.master.user_key = RandomB64(28, 0x01); },
       400},
      {"no rounds", [](VaultSetupRequest& r) { r.master.iterations = 0; }, 400},
      {"no public key", [](VaultSetupRequest& r) { r.public_key.clear(); }, 400},
      {"no private key", [](VaultSetupRequest& r) { r.private_key.clear(); }, 400},
  };
  for (const Case& c : cases) {
    // A fresh valid request for each case, so that the one change made to it is the sole reason
    // for the refusal.
    VaultSetupRequest req = SetupRequest();
    c.change(req);
    EXPECT_EQ(StatusOf(store_->Setup(req)), c.status) << c.name;
  }
  SetUpVault(*store_);
  auto again = store_->Setup(SetupRequest());
  ASSERT_FALSE(again);
  EXPECT_EQ(StatusOf(again.error()), 409);
  EXPECT_EQ(again.error().Text(),
            "A vault is already set up for this email. Unlock it with your master password.");
  // The vault exists by now, so a 409 here would mean that the search ran before the password
  // check.
  VaultSetupRequest wrong = SetupRequest();
  wrong.password = "nope";
  EXPECT_EQ(StatusOf(store_->Setup(wrong)), 401) << "the account is checked before existence";
}

// The answers for an unknown address have to look like real ones: the same on each call, different
// from one address to the next, different for the two purposes, and 16 bytes long.
TEST_F(VaultStoreTest, UnknownEmailsGetStableMadeUpSalts) {
  const auto a = store_->Prelogin({"nobody@example.com"});
  const auto b = store_->Prelogin({"NOBODY@example.com"});
  const auto c = store_->Prelogin({"other@example.com"});
  EXPECT_EQ(a.salt, b.salt);
  EXPECT_EQ(a.recovery_salt, b.recovery_salt);
  EXPECT_NE(a.salt, c.salt);
  EXPECT_NE(a.salt, a.recovery_salt);
  EXPECT_EQ(a.iterations, 600000);
  EXPECT_EQ(base::Base64Decode(a.salt)->size(), 16u);
  EXPECT_EQ(base::Base64Decode(a.recovery_salt)->size(), 16u);
}

// Follows one vault through revisions 1 to 4: two adds, an update and a removal. The refused calls
// in between must not move the counter.
TEST_F(VaultStoreTest, RevisionsMoveOnWithEveryChangeAndConflictsAreRefused) {
  const std::string token = SetUpVault(*store_);
  auto first = store_->Add(token, {"login", Sealed()});
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_EQ(first->items->size(), 1u);
  const VaultItem item = first->items->front();
  EXPECT_EQ(first->revision, 1);
  EXPECT_EQ(item.revision, 1);
  EXPECT_EQ(item.kind, "login");

  auto second = store_->Add(token, {"note", Sealed()});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->revision, 2);

  const std::string changed = Sealed();
  // The item stands at 1 and the vault at 2, so an edit based on 1 is accepted and both move to 3.
  auto updated = store_->Update(token, item.id, {"login", changed, 1});
  ASSERT_TRUE(updated) << updated.error().Text();
  EXPECT_EQ(updated->revision, 3);
  EXPECT_EQ(updated->item.revision, 3);
  EXPECT_EQ(updated->item.data, changed);
  EXPECT_EQ(updated->item.created_at, item.created_at);

  // The same base again is now out of date, because the item stands at 3.
  auto stale = store_->Update(token, item.id, {"login", Sealed(), 1});
  ASSERT_FALSE(stale);
  EXPECT_EQ(StatusOf(stale.error()), 409);
  EXPECT_EQ(StatusOf(store_->Update(token, "no-such-id", {"login", Sealed(), 1})), 404);
  // The base is right this time, so the kind alone causes the refusal.
  EXPECT_EQ(StatusOf(store_->Update(token, item.id, {"Login!", Sealed(), 3})), 400);

  auto removed = store_->Remove(token, second->items->front().id);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->revision, 4);
  // Nothing is left to erase, so the revision stays at 4.
  auto again = store_->Remove(token, second->items->front().id);
  ASSERT_TRUE(again) << "removing what is gone already is what was asked";
  EXPECT_EQ(again->revision, 4);

  auto sync = store_->Sync(token);
  ASSERT_TRUE(sync);
  EXPECT_EQ(sync->revision, 4);
  ASSERT_EQ(sync->items->size(), 1u);
  EXPECT_EQ(sync->items->front().data, changed) << "the refused changes left nothing behind";
}

// Checks the limit from both sides, and that a batch with one bad entry adds none of its entries.
TEST_F(VaultStoreTest, ImportsAreLimitedAndAllOrNothing) {
  const std::string token = SetUpVault(*store_);
  VaultImportRequest batch;
  // Exactly the number allowed. The whole batch counts as one change, so the revision goes from 0
  // to 1.
  for (int i = 0; i < 1000; ++i) batch.items.push_back({"login", Sealed()});
  auto imported = store_->Import(token, batch);
  ASSERT_TRUE(imported) << imported.error().Text();
  EXPECT_EQ(imported->revision, 1);

  batch.items.push_back({"login", Sealed()});
  auto too_many = store_->Import(token, batch);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(StatusOf(too_many.error()), 400);
  EXPECT_EQ(too_many.error().Text(), "An import can hold at most 1000 entries.");

  // The good entry comes first, so a store that checked entries while adding them would leave it
  // behind; the count after the sync would show that.
  const VaultImportRequest damaged{{{"login", Sealed()}, {"login", "not sealed"}}};
  EXPECT_EQ(StatusOf(store_->Import(token, damaged)), 400);

  auto sync = store_->Sync(token);
  ASSERT_TRUE(sync);
  EXPECT_EQ(sync->items->size(), 1000u);
  EXPECT_EQ(sync->revision, 1);
}

// Two sessions of one vault, to tell the device that changes the password from the others.
TEST_F(VaultStoreTest, SessionsEndOnLogoutAndOnAPasswordChangeElsewhere) {
  const std::string first = SetUpVault(*store_);
  auto other = store_->Login({std::string(kEmail), auth_, "web"});
  ASSERT_TRUE(other);
  EXPECT_EQ(StatusOf(store_->Sync("")), 401);
  EXPECT_EQ(StatusOf(store_->Sync("made-up")), 401);

  // A valid token with a wrong current proof: 403, and the old password goes on working for the
  // next step.
  EXPECT_EQ(StatusOf(store_->ChangePassword(first, {Proof(), Master(Proof())})), 403);
  const std::string next_auth = Proof();
  ASSERT_TRUE(store_->ChangePassword(first, {auth_, Master(next_auth)}));
  EXPECT_TRUE(store_->Sync(first)) << "the device that changed it stays open";
  EXPECT_EQ(StatusOf(store_->Sync(other->token)), 401) << "other devices are locked";
  // The old proof no longer opens the vault; only the new one does.
  EXPECT_EQ(StatusOf(store_->Login({std::string(kEmail), auth_, "web"})), 401);
  EXPECT_TRUE(store_->Login({std::string(kEmail), next_auth, "web"}));

  store_->Logout(first);
  EXPECT_EQ(StatusOf(store_->Sync(first)), 401);
}

// Logins that never log out hold no more than an account's number of sessions, and each
// session ends with its lifetime.
TEST_F(VaultStoreTest, SessionsRunOutAndAnAccountKeepsOnlyItsNewest) {
  // The setup opens the first session at minute 0 and the logins open one in each of the minutes 1
  // to 16. That makes 17, one more than an account may keep, so the last login ends tokens[0].
  std::vector<std::string> tokens = {SetUpVault(*store_)};
  for (int i = 0; i < 16; ++i) {
    clock_.Advance(std::chrono::minutes(1));
    auto login = store_->Login({std::string(kEmail), auth_, "web"});
    ASSERT_TRUE(login);
    tokens.push_back(login->token);
  }
  EXPECT_EQ(StatusOf(store_->Sync(tokens[0])), 401) << "the oldest made room";
  for (size_t i = 1; i < tokens.size(); ++i) EXPECT_TRUE(store_->Sync(tokens[i])) << i;

  // The time is now 16 minutes plus 11:45 hours, which is 12:01 after the setup. tokens[1], opened
  // at 0:01, ends at this very moment, while tokens[2] has a minute left.
  clock_.Advance(std::chrono::hours(12) - std::chrono::minutes(15));
  EXPECT_EQ(StatusOf(store_->Sync(tokens[1])), 401) << "its lifetime is over";
  EXPECT_TRUE(store_->Sync(tokens[2]));
  // At 12:16 the newest session, opened at 0:16, has reached its end too.
  clock_.Advance(std::chrono::minutes(15));
  EXPECT_EQ(StatusOf(store_->CheckSession(tokens.back())), 401);
}

// Walks through the whole recovery and then a change of the recovery code, checking after each
// step which proofs still work.
TEST_F(VaultStoreTest, RecoveryReplacesBothBlocksAndEndsEverySession) {
  const std::string token = SetUpVault(*store_);
  ASSERT_TRUE(store_->Add(token, {"login", Sealed()}));
  EXPECT_EQ(StatusOf(store_->Recover({std::string(kEmail), Proof()})), 401);
  auto found = store_->Recover({"ANN@example.com", recovery_auth_});
  ASSERT_TRUE(found);

  const std::string new_auth = Proof();
  const std::string new_recovery = Proof();
  // Starts with a wrong account password, then a wrong recovery proof. Each is refused while the
  // other is right, which shows that both are needed.
  VaultRecoverFinishRequest finish{std::string(kEmail), "wrong",
                                   recovery_auth_,      "app",
                                   Master(new_auth),    Recovery(new_recovery)};
  EXPECT_EQ(StatusOf(store_->FinishRecovery(finish)), 401);
  finish.password = kAccountPassword;
  finish.recovery_auth = Proof();
  EXPECT_EQ(StatusOf(store_->FinishRecovery(finish)), 401);
  finish.recovery_auth = recovery_auth_;
  auto opened = store_->FinishRecovery(finish);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(opened->keys.user_key, finish.master.user_key);
  // The one item added earlier had moved the revision to 1; recovery keeps the items and the
  // counter.
  EXPECT_EQ(opened->revision, 1);

  EXPECT_EQ(StatusOf(store_->Sync(token)), 401);
  EXPECT_TRUE(store_->Sync(opened->token));
  EXPECT_EQ(StatusOf(store_->Recover({std::string(kEmail), recovery_auth_})), 401)
      << "the old code stops working";
  EXPECT_TRUE(store_->Recover({std::string(kEmail), new_recovery}));
  EXPECT_TRUE(store_->Login({std::string(kEmail), new_auth, "app"}));

  const std::string third = Proof();
  // The token is valid, but the current master proof is random, so the code must not change. The
  // next call sends the right one.
  EXPECT_EQ(StatusOf(store_->NewRecoveryCode(opened->token, {Proof(), Recovery(third)})), 403);
  ASSERT_TRUE(store_->NewRecoveryCode(opened->token, {new_auth, Recovery(third)}));
  EXPECT_EQ(StatusOf(store_->Recover({std::string(kEmail), new_recovery})), 401);
  EXPECT_TRUE(store_->Recover({std::string(kEmail), third}));
}

// Only the exact word starts the deletion, and even then the account password has to be right.
TEST_F(VaultStoreTest, StartOverNeedsTheWordAndTheAccountPassword) {
  const std::string token = SetUpVault(*store_);
  const std::string email(kEmail);
  for (const std::string confirm : {"", "delete", "Delete", "DELETE it"}) {
    auto r = store_->StartOver({email, std::string(kAccountPassword), confirm});
    ASSERT_FALSE(r) << confirm;
    EXPECT_EQ(StatusOf(r.error()), 400);
    EXPECT_EQ(r.error().Text(), "Type DELETE in capitals to confirm.");
  }
  // A refusal must leave the vault and its session as they were, which the sync on the next line
  // shows.
  EXPECT_EQ(StatusOf(store_->StartOver({email, "wrong", "DELETE"})), 401);
  EXPECT_TRUE(store_->Sync(token));

  // Spaces around the word are trimmed off, so this one counts.
  ASSERT_TRUE(store_->StartOver({email, std::string(kAccountPassword), " DELETE "}));
  EXPECT_EQ(StatusOf(store_->Sync(token)), 401);
  EXPECT_EQ(StatusOf(store_->Login({email, auth_, "web"})), 401);
  EXPECT_TRUE(store_->StartOver({email, std::string(kAccountPassword), "DELETE"}))
      << "nothing left to delete is fine";
  EXPECT_TRUE(store_->Setup(SetupRequest())) << "a new vault can be set up";
}

// The same fixture on a real file in a temporary directory. It inherits the clock and the proofs,
// so a store opened again sees the same account.
class VaultStoreFileTest : public VaultStoreTest {
 protected:
  void SetUp() override { store_ = OpenStore(path_); }

  std::string FileText() const { return testing::ReadFileText(path_); }

  base::TempDir dir_;
  // Built from `dir_`, which therefore has to be declared first.
  std::string path_ = (dir_.Path() / "state.json.vault").string();
};

// Looks into the saved file, then opens a new store on it to see what was kept.
TEST_F(VaultStoreFileTest, TheFileKeepsVaultsButNoProofOrTokenAndSurvivesARestart) {
  const std::string token = SetUpVault(*store_);
  auto added = store_->Add(token, {"note", Sealed()});
  ASSERT_TRUE(added);
  const auto pre = store_->Prelogin({"nobody@example.com"});

  const std::string text = FileText();
  // Shows that the file really holds the vault; without this, the searches for secrets below could
  // pass on an empty file.
  EXPECT_NE(text.find(added->items->front().data), std::string::npos);
  for (const std::string& secret : {auth_, recovery_auth_, token}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << "kept in the clear: " << secret;
  }
  // The file must not be readable by other users of the machine.
  EXPECT_EQ(std::filesystem::status(path_).permissions() & std::filesystem::perms::others_read,
            std::filesystem::perms::none);

  // Stands in for a restart: a new store loads the same file and starts without sessions.
  store_ = OpenStore(path_);
  EXPECT_EQ(StatusOf(store_->Sync(token)), 401) << "sessions live in memory only";
  auto login = store_->Login({std::string(kEmail), auth_, "web"});
  ASSERT_TRUE(login);
  EXPECT_EQ(login->revision, 1);
  auto sync = store_->Sync(login->token);
  ASSERT_TRUE(sync);
  ASSERT_EQ(sync->items->size(), 1u);
  EXPECT_EQ(sync->items->front().id, added->items->front().id);
  // The same salt as before the restart, which works only if the secret was loaded from the file
  // and not drawn again.
  EXPECT_EQ(store_->Prelogin({"nobody@example.com"}).salt, pre.salt);
  EXPECT_TRUE(store_->Recover({std::string(kEmail), recovery_auth_}));
}

// The change is made in memory first, so a failed save has to take it back.
TEST_F(VaultStoreFileTest, AChangeWhoseSaveFailsIsNotKept) {
  const std::string token = SetUpVault(*store_);
  std::filesystem::remove_all(dir_.Path());  // nowhere left to write
  auto added = store_->Add(token, {"login", Sealed()});
  ASSERT_FALSE(added);
  // No refusal was meant, so the error has no HTTP answer attached and shows up as 500.
  EXPECT_EQ(StatusOf(added.error()), 500);
  auto sync = store_->Sync(token);
  // The session is still open, and the vault shows neither the item nor a higher revision.
  ASSERT_TRUE(sync);
  EXPECT_EQ(sync->revision, 0);
  EXPECT_TRUE(sync->items->empty());
}

}  // namespace
}  // namespace tarn::controlserver
