/*
 * Keeps password vaults for e-mail accounts and decides who may open, change or delete them.
 * Requests pass shape checks first, then the account password where one is needed, and then run as
 * a Read or Update on one persisted VaultState, where proofs, sessions and revisions are compared
 * with what is stored. Setup, Login and FinishRecovery end in VaultState::Open, which hands out a
 * token; the item operations turn that token back into a vault through VaultOf or SessionVault.
 * Vaults and the salt secret are saved, while sessions stay in memory. Pointers into the state
 * hold only inside the transaction that found them.
 */
#include "tools/control/vault_store.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/random.h"
#include "internal/base/strings.h"
#include "tools/control/control_service.h"
#include "tools/control/tokens.h"

namespace tarn::controlserver {
namespace {

using base::Bytes;
using base::ByteView;
using base::Fail;
using base::Result;

// The count that Prelogin reports for an e-mail without a vault.
constexpr int64_t kDefaultIterations = 600000;
constexpr int64_t kMaxIterations = 100000000;
constexpr size_t kSaltBytes = 16;
constexpr size_t kProofBytes = 32;
constexpr size_t kSecretBytes = 32;
// Comes to 29 bytes, the size of a sealed value whose content is empty.
constexpr size_t kSealedMinBytes = 1 + 12 + 16;  // version, nonce, tag
constexpr uint8_t kSealedVersion = 0x01;
constexpr size_t kMaxKindLength = 32;

// A session lasts so long after the unlock that opened it; an account keeps so many open at
// once, its oldest ending when another opens, so that logins cannot pile up sessions.
constexpr base::Duration kSessionLife = std::chrono::hours(12);
// Open makes room before it adds, so an account holds at most 16 sessions, the new one included.
constexpr size_t kSessionsPerAccount = 16;

constexpr std::string_view kSessionEnded = "Your vault session has ended. Unlock your vault again.";
constexpr std::string_view kWrongLogin = "That email and master password do not open a vault.";
constexpr std::string_view kWrongMaster = "That master password is not right.";
constexpr std::string_view kWrongAccount = "Wrong email or NEXLOR Tarn account password.";
constexpr std::string_view kAccountClosed = "This NEXLOR Tarn account is closed.";
constexpr std::string_view kWrongRecovery = "That recovery code is not right.";
constexpr std::string_view kVaultExists =
    "A vault is already set up for this email. Unlock it with your master password.";
constexpr std::string_view kChangedElsewhere =
    "This entry was changed on another device. Your vault now shows the latest version.";
constexpr std::string_view kDeletedElsewhere = "This entry was deleted on another device.";
constexpr std::string_view kImportTooLarge = "An import can hold at most 1000 entries.";
constexpr std::string_view kConfirmDelete = "Type DELETE in capitals to confirm.";

base::Error Refused(int status, std::string_view text) { return Refuse(status, std::string(text)); }

// Builds a 400 that names the field, such as "bad request: salt must hold 16 bytes".
base::Error BadRequest(std::string_view field, std::string_view problem) {
  return Refuse(400, fmt::format("bad request: {} {}", field, problem));
}

// Returns the normalized address, the form under which vaults are stored and looked up. An address
// that normalizes to nothing is refused, so no vault can be set up under an empty key.
Result<std::string> RequireEmail(std::string_view email) {
  std::string out = NormalizeEmail(email);
  if (out.empty()) return Fail(Refused(400, "Enter your email."));
  return out;
}

Result<Bytes> Random(size_t n) {
  Bytes out(n);
  if (auto r = base::RandomBytes(out); !r) return Fail(r.error());
  return out;
}

// ---- checks of what the client sends ----

Result<Bytes> DecodeField(std::string_view field, std::string_view text) {
  if (text.empty()) return Fail(BadRequest(field, "is missing"));
  // The limit counts base64 characters, not decoded bytes, and comes before decoding so that an
  // oversized text costs no decoding work. 1048576 characters decode to about 786432 bytes.
  if (text.size() > kVaultMaxSealedText) return Fail(BadRequest(field, "is too long"));
  auto bytes = base::Base64Decode(text);
  if (!bytes) return Fail(BadRequest(field, "is not base64"));
  return std::move(*bytes);
}

// Demands an exact decoded length: a salt of 15 bytes is refused just as one of 17 is.
Result<void> CheckSized(std::string_view field, std::string_view text, size_t size) {
  auto bytes = DecodeField(field, text);
  if (!bytes) return Fail(bytes.error());
  if (bytes->size() != size)
    return Fail(BadRequest(field, fmt::format("must hold {} bytes", size)));
  return {};
}

// Checks the outer shape only: at least 29 bytes, the first of them 0x01. Whether the value can be
// opened with the right key is not something the store can tell.
Result<void> CheckSealed(std::string_view field, std::string_view text) {
  auto bytes = DecodeField(field, text);
  if (!bytes) return Fail(bytes.error());
  // The size test has to come first, since front() on an empty buffer is undefined.
  if (bytes->size() < kSealedMinBytes || bytes->front() != kSealedVersion) {
    return Fail(BadRequest(field, "is not a sealed value"));
  }
  return {};
}

// Run this before SetMaster, which stores the block without looking at it again. Iterations from 1
// to 100000000 pass, both ends included.
Result<void> CheckMasterBlock(const VaultMasterBlock& b) {
  if (b.iterations < 1 || b.iterations > kMaxIterations) {
    return Fail(BadRequest("iterations", "is out of range"));
  }
  if (auto r = CheckSized("salt", b.salt, kSaltBytes); !r) return r;
  if (auto r = CheckSized("auth", b.auth, kProofBytes); !r) return r;
  return CheckSealed("user_key", b.user_key);
}

// The same duty for SetRecovery, with no iteration count to check.
Result<void> CheckRecoveryBlock(const VaultRecoveryBlock& b) {
  if (auto r = CheckSized("recovery_salt", b.recovery_salt, kSaltBytes); !r) return r;
  if (auto r = CheckSized("recovery_auth", b.recovery_auth, kProofBytes); !r) return r;
  return CheckSealed("recovery_key", b.recovery_key);
}

// The kind is stored as readable text, so it is held to 1 to 32 characters of a-z, 0-9, '-' and
// '_': "login" passes, "Login!" fails on both the capital and the mark. The data must look sealed.
Result<void> CheckItem(const std::string& kind, const std::string& data) {
  const auto word = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  };
  if (kind.empty() || kind.size() > kMaxKindLength || !std::ranges::all_of(kind, word)) {
    return Fail(BadRequest("kind", "must be a short lower-case word"));
  }
  return CheckSealed("data", data);
}

// ---- proofs, kept as salted hashes ----

std::array<uint8_t, crypto_hash_sha256_BYTES> SaltedHash(ByteView salt, ByteView proof) {
  // SHA-256 over the salt followed by the proof. The order is part of the stored format: swapping
  // the two updates would make every saved proof fail to match.
  std::array<uint8_t, crypto_hash_sha256_BYTES> out{};
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, salt.data(), salt.size());
  crypto_hash_sha256_update(&st, proof.data(), proof.size());
  crypto_hash_sha256_final(&st, out.data());
  return out;
}

// Both fields hold base64 text, as HashProof writes them and ProofMatches decodes them. The names
// in JsonFields are the keys in the saved file.
struct StoredProof {
  std::string salt;
  std::string hash;
  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("salt", self.salt);
    v("hash", self.hash);
  }
};

// The proof must have passed its check (32 bytes of base64).
Result<StoredProof> HashProof(std::string_view proof) {
  // A fresh salt for each call, so storing the same proof twice gives two different hashes.
  auto salt = Random(kSaltBytes);
  if (!salt) return Fail(salt.error());
  const auto bytes = base::Base64Decode(proof);
  if (!bytes) return Fail(bytes.error());
  return StoredProof{base::Base64Encode(*salt), base::Base64Encode(SaltedHash(*salt, *bytes))};
}

// Hashes the offered proof with the stored salt and compares the results. Anything that does not
// decode, or a proof of another length than 32 bytes, counts as a mismatch and not as an error, so
// callers such as Login can pass on client text unchecked.
bool ProofMatches(const StoredProof& stored, std::string_view proof) {
  const auto salt = base::Base64Decode(stored.salt);
  const auto want = base::Base64Decode(stored.hash);
  const auto bytes = base::Base64Decode(proof);
  if (!salt || !want || !bytes || bytes->size() != kProofBytes) return false;
  const auto got = SaltedHash(*salt, *bytes);
  // The sizes are compared first because sodium_memcmp reads the same number of bytes from both
  // sides. It takes the same time wherever the first difference lies, unlike memcmp.
  return want->size() == got.size() && sodium_memcmp(got.data(), want->data(), got.size()) == 0;
}

}  // namespace

// ---- the store's record ----

struct StoredVault {
  // The normalized address and the key of the vault. Setup refuses a second vault with the same
  // one, so lookups may stop at the first match.
  std::string email;
  // Goes back to the client whole in each open reply. It holds the master block without its proof,
  // together with the public and the sealed private key.
  VaultKeys keys;
  StoredProof auth;
  // Kept apart from `keys` because the two have different readers: Prelogin gives out the salt to
  // anyone who asks, while the sealed recovery key leaves only through Recover, after its proof
  // has matched.
  std::string recovery_salt;
  std::string recovery_key;
  StoredProof recovery_auth;
  // Starts at 0 and goes up by one for each Add, Update, non-empty Import or Remove that found its
  // item. A changed item takes the new value, so no item's revision is above the vault's.
  int64_t revision = 0;
  std::vector<VaultItem> items;
  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("email", self.email);
    v("keys", self.keys);
    v("auth", self.auth);
    v("recovery_salt", self.recovery_salt);
    v("recovery_key", self.recovery_key);
    v("recovery_auth", self.recovery_auth);
    v("revision", self.revision);
    v("items", self.items);
  }

  // Hashes the proof before touching a field, since that is the one step that can fail; a failure
  // leaves the old block whole. The public and private keys and the items stay as they are, so
  // only the way to the vault changes.
  Result<void> SetMaster(const VaultMasterBlock& b) {
    auto proof = HashProof(b.auth);
    if (!proof) return Fail(proof.error());
    keys.user_key = b.user_key;
    keys.salt = b.salt;
    keys.iterations = b.iterations;
    auth = std::move(*proof);
    return {};
  }

  // Replaces the recovery salt, sealed key and proof together, in the same order of work as
  // SetMaster. The three belong to one recovery code, and the former code stops matching at once.
  Result<void> SetRecovery(const VaultRecoveryBlock& b) {
    auto proof = HashProof(b.recovery_auth);
    if (!proof) return Fail(proof.error());
    recovery_salt = b.recovery_salt;
    recovery_key = b.recovery_key;
    recovery_auth = std::move(*proof);
    return {};
  }

  // Returns a pointer into `items`, or null. Adding or erasing items invalidates it.
  VaultItem* FindItem(std::string_view id) {
    const auto it = std::ranges::find(items, id, &VaultItem::id);
    return it == items.end() ? nullptr : &*it;
  }
};

// Names its vault by e-mail instead of by pointer, because `vaults` may move its elements when it
// grows and StartOver may erase them.
struct VaultSession {
  std::string email;
  std::string client;
  // Set once, when the session opens; using the session does not extend it. The session has ended
  // when the clock reaches this very moment.
  base::MonoTime until;  // on the clock's monotonic reading
};

// The whole content of the store, as one persisted value. A field that JsonFields leaves out
// starts afresh with each process, which is how a restart ends all sessions.
struct VaultState {
  std::string secret;  // keys the made-up salts of unknown e-mails
  std::vector<StoredVault> vaults;
  // Memory only: the open sessions by token hash, and the clock that ends them.
  std::map<std::string, VaultSession, std::less<>> sessions;
  // Not saved either; VaultStore::Open puts the caller's clock here at each start, before any
  // session can be opened.
  base::Clock* clock = &base::RealClock();

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("secret", self.secret);
    v("vaults", self.vaults);
  }

  // The pointer is good until `vaults` grows or shrinks. The address must already be normalized,
  // since the comparison is exact.
  StoredVault* Find(std::string_view email) {
    const auto it = std::ranges::find(vaults, email, &StoredVault::email);
    return it == vaults.end() ? nullptr : &*it;
  }

  std::string MadeUpSalt(std::string_view purpose, std::string_view email) const {
    const Bytes key = base::Base64Decode(secret).value_or(Bytes(kSecretBytes));
    const std::string message = fmt::format("{}:{}", purpose, email);
    std::array<uint8_t, crypto_auth_hmacsha256_BYTES> mac{};
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, key.data(), key.size());
    crypto_auth_hmacsha256_update(&st, reinterpret_cast<const uint8_t*>(message.data()),
                                  message.size());
    crypto_auth_hmacsha256_final(&st, mac.data());
    return base::Base64Encode(ByteView(mac).first(kSaltBytes));
  }

  // A new session of the vault: the open reply with its token. Sessions that have run out go
  // first, then the account's oldest while it has as many as it may keep.
  Result<VaultOpened> Open(const StoredVault& v, const std::string& client) {
    // Drawn before any session is removed, so a failure of the random source costs nobody a
    // session.
    auto token = Random(32);
    if (!token) return Fail(token.error());
    // Read once, so that clearing out old sessions and dating the new one use the same moment.
    const auto now = clock->Mono();
    std::erase_if(sessions, [&](const auto& s) { return s.second.until <= now; });
    // Each pass counts the account's sessions and finds the one that ends first. With 16 open it
    // erases that one, counts 15 on the next pass and stops. All sessions get the same lifetime,
    // so the first to end is also the oldest. `oldest` is a real entry at the erase, since the
    // loop gets there only with at least 16 found.
    for (;;) {
      auto oldest = sessions.end();
      size_t open = 0;
      for (auto it = sessions.begin(); it != sessions.end(); ++it) {
        if (it->second.email != v.email) continue;
        ++open;
        if (oldest == sessions.end() || it->second.until < oldest->second.until) oldest = it;
      }
      if (open < kSessionsPerAccount) break;
      sessions.erase(oldest);
    }
    // The plain token goes out in this reply alone: 32 bytes as 64 hex characters. The map keeps
    // its hash.
    VaultOpened opened{base::HexEncode(*token), v.email, v.keys, v.revision};
    sessions.insert_or_assign(TokenHash(opened.token),
                              VaultSession{v.email, client, now + kSessionLife});
    return opened;
  }

  // Ends the sessions of a vault, all but the one of `keep`.
  void EndSessions(std::string_view email, std::string_view keep = {}) {
    // `keep` is the plain token, so it is hashed here to be comparable with the map's keys.
    // Without it, no session of the vault is spared.
    const std::string kept = keep.empty() ? std::string() : TokenHash(keep);
    std::erase_if(sessions,
                  [&](const auto& s) { return s.second.email == email && s.first != kept; });
  }

  // The vault of an open session, or null.
  const StoredVault* SessionVault(std::string_view token) const {
    const auto s = token.empty() ? sessions.end() : sessions.find(TokenHash(token));
    // A session that has run out may still be in the map, because reads do not clean up; the next
    // Open removes it. The test must agree with the one there: at exactly `until` the session is
    // over.
    if (s == sessions.end() || s->second.until <= clock->Mono()) return nullptr;
    // Looked up anew on each call, since the session holds just the address.
    const auto v = std::ranges::find(vaults, s->second.email, &StoredVault::email);
    return v == vaults.end() ? nullptr : &*v;
  }

  // The writable form of SessionVault, with null turned into the 401 that clients see. The
  // const_cast is sound because this member is itself non-const. Use the pointer only within the
  // current Update.
  Result<StoredVault*> VaultOf(std::string_view token) {
    auto* v = const_cast<StoredVault*>(std::as_const(*this).SessionVault(token));
    if (v == nullptr) return Fail(Refused(401, kSessionEnded));
    return v;
  }
};

namespace {

// 12 random bytes as 24 hex characters. IDs are not checked against existing ones; their
// randomness is what keeps them apart.
Result<std::string> NewItemID() {
  auto id = Random(12);
  if (!id) return Fail(id.error());
  return base::HexEncode(*id);
}

}  // namespace

VaultStore::VaultStore(VaultStoreOptions opts, std::unique_ptr<Persisted<VaultState>> data)
    : opts_(std::move(opts)), data_(std::move(data)) {}

// Defined here because VaultState is complete only in this source file, and destroying `data_`
// needs the complete type.
VaultStore::~VaultStore() = default;

Result<std::unique_ptr<VaultStore>> VaultStore::Open(VaultStoreOptions opts) {
  // sodium_init returns 1 when the library is already running, so opening a second store in one
  // process is no failure; only a negative result is.
  if (sodium_init() < 0) return Fail(base::Error("vault: libsodium failed to start"));
  auto data = Persisted<VaultState>::Open(opts.path);
  if (!data) return Fail(base::Errorf("vault: {}", data.error()));
  // Runs at each start. The clock is set first because the early return skips the rest once a
  // secret exists. The secret is made a single time and saved, or the made-up salts would change
  // with each restart.
  auto ready = (*data)->Update([clock = opts.clock](VaultState& st) -> Result<void> {
    st.clock = clock;
    if (!st.secret.empty()) return {};
    auto secret = Random(kSecretBytes);
    if (!secret) return Fail(secret.error());
    st.secret = base::Base64Encode(*secret);
    return {};
  });
  if (!ready) return Fail(base::Errorf("vault: {}", ready.error()));
  // Plain new, since the constructor is private and std::make_unique could not reach it.
  return std::unique_ptr<VaultStore>(new VaultStore(std::move(opts), std::move(*data)));
}

// An empty password counts as wrong without asking the callback, and so does a store without one.
// Wrong e-mail and wrong password share one refusal; a closed account gets its own 403.
Result<void> VaultStore::CheckAccount(std::string_view email, std::string_view password) const {
  const AccountCheck check = opts_.check_account && !password.empty()
                                 ? opts_.check_account(email, password)
                                 : AccountCheck::kWrong;
  switch (check) {
    case AccountCheck::kRight:
      return {};
    case AccountCheck::kClosed:
      return Fail(Refused(403, kAccountClosed));
    case AccountCheck::kWrong:
      break;
  }
  return Fail(Refused(401, kWrongAccount));
}

// For the paths that prove themselves without the account password, Login and Recover. They call
// it after the proof has matched, so only someone who holds the proof learns that the account is
// closed.
Result<void> VaultStore::CheckAccountOpen(std::string_view email) const {
  if (opts_.account_open && !opts_.account_open(email)) return Fail(Refused(403, kAccountClosed));
  return {};
}

VaultPrelogin VaultStore::Prelogin(const VaultEmailRequest& req) {
  const std::string email = NormalizeEmail(req.email);
  return data_->Read([&](const VaultState& st) {
    const auto v = std::ranges::find(st.vaults, email, &StoredVault::email);
    if (v != st.vaults.end())
      return VaultPrelogin{v->keys.salt, v->keys.iterations, v->recovery_salt};
    return VaultPrelogin{st.MadeUpSalt("salt", email), kDefaultIterations,
                         st.MadeUpSalt("recovery-salt", email)};
  });
}

Result<VaultOpened> VaultStore::Login(const VaultLoginRequest& req) {
  const std::string email = NormalizeEmail(req.email);
  // An Update although no vault changes, because Open adds a session and may drop others.
  return data_->Update([&](VaultState& st) -> Result<VaultOpened> {
    const StoredVault* v = st.Find(email);
    if (v == nullptr || !ProofMatches(v->auth, req.auth)) return Fail(Refused(401, kWrongLogin));
    if (auto open = CheckAccountOpen(email); !open) return Fail(open.error());
    return st.Open(*v, req.client);
  });
}

// Checks go from cheap to slow, and the account password comes before the search for a vault.
// Someone with a wrong password therefore gets 401 whether or not the e-mail has a vault; the 409
// goes only to the account's owner.
Result<VaultOpened> VaultStore::Setup(const VaultSetupRequest& req) {
  auto email = RequireEmail(req.email);
  if (!email) return Fail(email.error());
  if (auto r = CheckMasterBlock(req.master); !r) return Fail(r.error());
  if (auto r = CheckRecoveryBlock(req.recovery); !r) return Fail(r.error());
  // The public key is not sealed and has no fixed length, so being non-empty base64 within the
  // limit is all that is asked.
  if (auto r = DecodeField("public_key", req.public_key); !r) return Fail(r.error());
  if (auto r = CheckSealed("private_key", req.private_key); !r) return Fail(r.error());
  // Done before the transaction starts, so the slow password check does not hold it up.
  if (auto ok = CheckAccount(*email, req.password); !ok) return Fail(ok.error());

  return data_->Update([&](VaultState& st) -> Result<VaultOpened> {
    // Has to be inside the Update: with the search outside it, two setups for one e-mail could
    // both find nothing and both add a vault.
    if (st.Find(*email) != nullptr) return Fail(Refused(409, kVaultExists));
    StoredVault v;
    v.email = *email;
    v.keys.public_key = req.public_key;
    v.keys.private_key = req.private_key;
    if (auto r = v.SetMaster(req.master); !r) return Fail(r.error());
    if (auto r = v.SetRecovery(req.recovery); !r) return Fail(r.error());
    st.vaults.push_back(std::move(v));
    // Takes the stored vault, since `v` has just been moved from.
    return st.Open(st.vaults.back(), req.client);
  });
}

// The first half of a recovery: a matching proof earns the sealed recovery key. It opens no
// session and records nothing, so FinishRecovery has to ask for the proof again.
Result<VaultRecoverReply> VaultStore::Recover(const VaultRecoverRequest& req) {
  const std::string email = NormalizeEmail(req.email);
  return data_->Read([&](const VaultState& st) -> Result<VaultRecoverReply> {
    const auto v = std::ranges::find(st.vaults, email, &StoredVault::email);
    if (v == st.vaults.end() || !ProofMatches(v->recovery_auth, req.recovery_auth)) {
      return Fail(Refused(401, kWrongRecovery));
    }
    if (auto open = CheckAccountOpen(email); !open) return Fail(open.error());
    return VaultRecoverReply{v->recovery_key};
  });
}

// The second half: needs both the account password and the old recovery proof, then replaces the
// master and recovery blocks. Items, public and private keys and the revision are kept.
Result<VaultOpened> VaultStore::FinishRecovery(const VaultRecoverFinishRequest& req) {
  auto email = RequireEmail(req.email);
  if (!email) return Fail(email.error());
  if (auto r = CheckMasterBlock(req.master); !r) return Fail(r.error());
  if (auto r = CheckRecoveryBlock(req.recovery); !r) return Fail(r.error());
  if (auto ok = CheckAccount(*email, req.password); !ok) return Fail(ok.error());

  return data_->Update([&](VaultState& st) -> Result<VaultOpened> {
    StoredVault* v = st.Find(*email);
    // The old proof must be compared before SetRecovery overwrites it with the new one.
    if (v == nullptr || !ProofMatches(v->recovery_auth, req.recovery_auth)) {
      return Fail(Refused(401, kWrongRecovery));
    }
    if (auto r = v->SetMaster(req.master); !r) return Fail(r.error());
    if (auto r = v->SetRecovery(req.recovery); !r) return Fail(r.error());
    // Ends the old sessions before opening the new one; the other way round would end the new one
    // as well.
    st.EndSessions(*email);
    return st.Open(*v, req.client);
  });
}

// Deletes the vault with all its items, on the strength of the account password and the typed word
// alone; no vault proof is asked for. Spaces around the word are forgiven, case is not.
Result<void> VaultStore::StartOver(const VaultStartOverRequest& req) {
  if (base::TrimSpace(req.confirm) != "DELETE") return Fail(Refused(400, kConfirmDelete));
  auto email = RequireEmail(req.email);
  if (!email) return Fail(email.error());
  if (auto ok = CheckAccount(*email, req.password); !ok) return Fail(ok.error());

  return data_->Update([&](VaultState& st) -> Result<void> {
    st.EndSessions(*email);
    std::erase_if(st.vaults, [&](const StoredVault& v) { return v.email == *email; });
    return {};  // no vault to delete is what was asked for, too
  });
}

// Has no answer to give, so the result of the Update is dropped. A token that names no session
// erases nothing.
void VaultStore::Logout(std::string_view token) {
  if (token.empty()) return;
  (void)data_->Update([&](VaultState& st) -> Result<void> {
    st.sessions.erase(TokenHash(token));
    return {};
  });
}

Result<void> VaultStore::CheckSession(std::string_view token) const {
  return data_->Read([&](const VaultState& st) -> Result<void> {
    if (st.SessionVault(token) == nullptr) return Fail(Refused(401, kSessionEnded));
    return {};
  });
}

Result<VaultItemsReply> VaultStore::Sync(std::string_view token) {
  return data_->Read([&](const VaultState& st) -> Result<VaultItemsReply> {
    const StoredVault* v = st.SessionVault(token);
    if (v == nullptr) return Fail(Refused(401, kSessionEnded));
    // The full list each time, not just what changed, so a client sees deletions as items that are
    // no longer there.
    return VaultItemsReply{v->revision, v->items};
  });
}

Result<VaultItemsReply> VaultStore::Add(std::string_view token, const VaultNewItem& req) {
  // Checked before the session, so a malformed item gets 400 even when the token has expired.
  if (auto r = CheckItem(req.kind, req.data); !r) return Fail(r.error());
  return data_->Update([&](VaultState& st) -> Result<VaultItemsReply> {
    auto v = st.VaultOf(token);
    if (!v) return Fail(v.error());
    auto id = NewItemID();
    if (!id) return Fail(id.error());
    const base::Time now = opts_.clock->Now();
    StoredVault& vault = **v;
    // Braced initializers run from left to right, and the counter moves just once here, so the
    // item and the vault end up with the same revision.
    vault.items.push_back(VaultItem{*id, req.kind, ++vault.revision, req.data, now, now});
    // Only the new item goes back, next to the vault's revision.
    return VaultItemsReply{vault.revision, std::vector<VaultItem>{vault.items.back()}};
  });
}

Result<VaultItemReply> VaultStore::Update(std::string_view token, std::string_view id,
                                          const VaultItemUpdate& req) {
  if (auto r = CheckItem(req.kind, req.data); !r) return Fail(r.error());
  return data_->Update([&](VaultState& st) -> Result<VaultItemReply> {
    auto v = st.VaultOf(token);
    if (!v) return Fail(v.error());
    StoredVault& vault = **v;
    VaultItem* item = vault.FindItem(id);
    if (item == nullptr) return Fail(Refused(404, kDeletedElsewhere));
    // `base` is the item revision that the client's edit started from. If the item has since moved
    // to 3, an edit based on 1 gets 409 instead of overwriting the newer version.
    if (item->revision != req.base) return Fail(Refused(409, kChangedElsewhere));
    item->kind = req.kind;
    item->data = req.data;
    // Takes the vault's next number, not the item's own plus one: an item at 1 in a vault at 2
    // becomes 3.
    item->revision = ++vault.revision;
    item->updated_at = opts_.clock->Now();
    return VaultItemReply{vault.revision, *item};
  });
}

Result<VaultRevisionReply> VaultStore::Remove(std::string_view token, std::string_view id) {
  return data_->Update([&](VaultState& st) -> Result<VaultRevisionReply> {
    auto v = st.VaultOf(token);
    if (!v) return Fail(v.error());
    StoredVault& vault = **v;
    // The counter moves only if something was erased. There is no base revision to compare, so the
    // item goes whatever its latest version is.
    if (std::erase_if(vault.items, [&](const VaultItem& i) { return i.id == id; }) > 0) {
      ++vault.revision;
    }
    return VaultRevisionReply{vault.revision};
  });
}

Result<VaultRevisionReply> VaultStore::Import(std::string_view token,
                                              const VaultImportRequest& req) {
  if (req.items.size() > kVaultMaxImport) return Fail(Refused(400, kImportTooLarge));
  // All entries are checked before the transaction, so one bad entry stops the batch before
  // anything is added.
  for (const VaultNewItem& i : req.items) {
    if (auto r = CheckItem(i.kind, i.data); !r) return Fail(r.error());
  }
  return data_->Update([&](VaultState& st) -> Result<VaultRevisionReply> {
    auto v = st.VaultOf(token);
    if (!v) return Fail(v.error());
    StoredVault& vault = **v;
    if (req.items.empty()) return VaultRevisionReply{vault.revision};
    // One step for the whole batch: 1000 entries brought into a new vault all get revision 1.
    const int64_t revision = ++vault.revision;
    const base::Time now = opts_.clock->Now();
    for (const VaultNewItem& i : req.items) {
      auto id = NewItemID();
      // A failure here can follow entries that were already added; returning the error makes the
      // Update drop those too.
      if (!id) return Fail(id.error());
      vault.items.push_back(VaultItem{*id, i.kind, revision, i.data, now, now});
    }
    return VaultRevisionReply{revision};
  });
}

Result<void> VaultStore::ChangePassword(std::string_view token, const VaultPasswordRequest& req) {
  if (auto r = CheckMasterBlock(req.master); !r) return Fail(r.error());
  return data_->Update([&](VaultState& st) -> Result<void> {
    auto v = st.VaultOf(token);
    if (!v) return Fail(v.error());
    // An open session is not enough to replace the master block; the current master proof is
    // needed as well. The refusal is 403 and not 401, because the session itself goes on.
    if (!ProofMatches((*v)->auth, req.current_auth)) return Fail(Refused(403, kWrongMaster));
    if (auto r = (*v)->SetMaster(req.master); !r) return r;
    // The device that made the change keeps its session; the others must log in with the new
    // proof.
    st.EndSessions((*v)->email, token);
    return {};
  });
}

// Asks for the master proof as ChangePassword does, but leaves all sessions open, since the master
// block does not change.
Result<void> VaultStore::NewRecoveryCode(std::string_view token,
                                         const VaultRecoveryCodeRequest& req) {
  if (auto r = CheckRecoveryBlock(req.recovery); !r) return Fail(r.error());
  return data_->Update([&](VaultState& st) -> Result<void> {
    auto v = st.VaultOf(token);
    if (!v) return Fail(v.error());
    if (!ProofMatches((*v)->auth, req.current_auth)) return Fail(Refused(403, kWrongMaster));
    return (*v)->SetRecovery(req.recovery);
  });
}

}  // namespace tarn::controlserver
