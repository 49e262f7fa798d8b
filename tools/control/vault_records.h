// The JSON records of the vault service under /api/v1/vault: the requests that the password
// manager's scripts send and the replies they read. Every secret in them is already sealed or
// hashed by the client; the service handles them as opaque base64 texts.
// Plain values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/time.h"

namespace tarn::controlserver {

// What unlocks the user key with the master password.
struct VaultMasterBlock {
  int64_t iterations = 0;
  std::string salt;
  std::string auth;
  std::string user_key;
  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("iterations", self.iterations);
    v("salt", self.salt);
    v("auth", self.auth);
    v("user_key", self.user_key);
  }
};

// What unlocks the user key with the recovery code.
struct VaultRecoveryBlock {
  std::string recovery_salt;
  std::string recovery_auth;
  std::string recovery_key;
  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("recovery_salt", self.recovery_salt);
    v("recovery_auth", self.recovery_auth);
    v("recovery_key", self.recovery_key);
  }
};

// The key record handed to a client that opened the vault.
struct VaultKeys {
  std::string user_key;
  std::string salt;
  int64_t iterations = 0;
  std::string public_key;
  std::string private_key;
  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("user_key", self.user_key);
    v("salt", self.salt);
    v("iterations", self.iterations);
    v("public_key", self.public_key);
    v("private_key", self.private_key);
  }
};

struct VaultItem {
  std::string id;
  std::string kind;
  int64_t revision = 0;
  std::string data;
  base::Time created_at;
  base::Time updated_at;
  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("id", self.id);
    v("kind", self.kind);
    v("revision", self.revision);
    v("data", self.data);
    v("created_at", self.created_at);
    v("updated_at", self.updated_at);
  }
};

// ---- requests ----

struct VaultEmailRequest {
  std::string email;
  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("email", self.email);
  }
};

struct VaultLoginRequest {
  std::string email;
  std::string auth;
  std::string client;
  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("email", self.email);
    v("auth", self.auth);
    v("client", self.client);
  }
};

struct VaultSetupRequest {
  std::string email;
  std::string password;  // the account password
  std::string client;
  std::string public_key;
  std::string private_key;
  VaultMasterBlock master;
  VaultRecoveryBlock recovery;
  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("email", self.email);
    v("password", self.password);
    v("client", self.client);
    v("public_key", self.public_key);
    v("private_key", self.private_key);
    VaultMasterBlock::JsonFields(self.master, v);  // the blocks are sent flat
    VaultRecoveryBlock::JsonFields(self.recovery, v);
  }
};

struct VaultRecoverRequest {
  std::string email;
  std::string recovery_auth;
  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("email", self.email);
    v("recovery_auth", self.recovery_auth);
  }
};

struct VaultRecoverFinishRequest {
  std::string email;
  std::string password;  // the account password
  std::string recovery_auth;
  std::string client;
  VaultMasterBlock master;
  VaultRecoveryBlock recovery;
  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("email", self.email);
    v("password", self.password);
    v("recovery_auth", self.recovery_auth);
    v("client", self.client);
    v("new", self.master);
    v("new_recovery", self.recovery);
  }
};

struct VaultStartOverRequest {
  std::string email;
  std::string password;  // the account password
  std::string confirm;
  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("email", self.email);
    v("password", self.password);
    v("confirm", self.confirm);
  }
};

struct VaultNewItem {
  std::string kind;
  std::string data;
  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("kind", self.kind);
    v("data", self.data);
  }
};

struct VaultItemUpdate {
  std::string kind;
  std::string data;
  int64_t base = 0;  // the revision of the item that the change was made on
  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("kind", self.kind);
    v("data", self.data);
    v("base", self.base);
  }
};

struct VaultImportRequest {
  std::vector<VaultNewItem> items;
  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("items", self.items);
  }
};

struct VaultPasswordRequest {
  std::string current_auth;
  VaultMasterBlock master;
  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("current_auth", self.current_auth);
    v("new", self.master);
  }
};

struct VaultRecoveryCodeRequest {
  std::string current_auth;
  VaultRecoveryBlock recovery;
  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("current_auth", self.current_auth);
    VaultRecoveryBlock::JsonFields(self.recovery, v);
  }
};

// ---- replies ----

struct VaultPrelogin {
  std::string salt;
  int64_t iterations = 0;
  std::string recovery_salt;
  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("salt", self.salt);
    v("iterations", self.iterations);
    v("recovery_salt", self.recovery_salt);
  }
};

// The reply of /login, /setup and /recover/finish.
struct VaultOpened {
  std::string token;
  std::string email;
  VaultKeys keys;
  int64_t revision = 0;
  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("token", self.token);
    v("email", self.email);
    v("keys", self.keys);
    v("revision", self.revision);
  }
};

struct VaultRecoverReply {
  std::string recovery_key;
  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("recovery_key", self.recovery_key);
  }
};

// The reply of /sync, and of an added item (with that one item).
struct VaultItemsReply {
  int64_t revision = 0;
  std::optional<std::vector<VaultItem>> items;  // set: written as [] when empty
  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("revision", self.revision);
    v("items", self.items);
  }
};

struct VaultItemReply {
  int64_t revision = 0;
  VaultItem item;
  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("revision", self.revision);
    v("item", self.item);
  }
};

struct VaultRevisionReply {
  int64_t revision = 0;
  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("revision", self.revision);
  }
};

}  // namespace tarn::controlserver
