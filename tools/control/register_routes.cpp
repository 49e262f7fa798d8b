// POST /api/v1/register (account login, login with a node token, anonymous registration),
// POST /api/v1/logout (plain, or anonymous: the PC leaves its account and stays registered)
// and POST /api/v1/rename.
#include <algorithm>

#include "internal/base/strings.h"
#include "internal/keys/keys.h"
#include "tools/control/control_service.h"
#include "tools/control/field_limits.h"
#include "tools/control/tokens.h"

namespace tarn::controlserver {
namespace {

using control::RegisterRequest;

constexpr size_t kMaxNameBytes = 100;
// A registration carries a few short texts; it is read before anything is known of its sender.
constexpr size_t kMaxRegisterBody = 16 << 10;

// A device name to store, or the refusal.
base::Result<std::string> DeviceName(std::string_view raw, std::string_view fallback) {
  std::string name(base::TrimSpace(raw));
  // A name of spaces alone counts as missing. The fallback may itself be empty, so a caller that
  // passes "" must check for an empty result.
  if (name.empty()) name = fallback;
  if (name.size() > kMaxNameBytes) {
    return base::Fail(Refuse(400, "the device name is too long (100 characters at most)"));
  }
  return name;
}

// The fresh secrets of one registration.
struct Secrets {
  // The plain texts go out in the answer to the device; the node's record gets only their hashes.
  std::string token;
  std::string relay_token;
};

base::Result<Secrets> NewSecrets() {
  auto token = NewNodeToken();
  if (!token) return base::Fail(token.error());
  auto relay = NewRelayToken();
  if (!relay) return base::Fail(relay.error());
  return Secrets{std::move(*token), std::move(*relay)};
}

base::Error KeyTaken() {
  return Refuse(409, "this device key is registered to another device: make a new key");
}

// Finds or makes the node of one registration inside a store transaction. The caller runs exactly
// one of Account, Anonymous and Token, according to the kind of login, and hands the node it gives
// to Finish, which fills in the rest. It holds references to the transaction and the request, so
// it must not outlive either. The time is read once, so a new node's registered and last_seen
// agree.
class Registrar {
 public:
  Registrar(ControlService& svc, ControlTx& tx, const RegisterRequest& req)
      : svc_(svc), tx_(tx), req_(req), now_(svc.Now()) {}

  // The node an account login names: the one its token names, else this account's node with
  // the same key, else a new one. Moves the node into the account.
  base::Result<NodeEntry*> Account(const std::string& email) {
    // The namespace is spelled out because inside this class Account names the method. The account
    // is looked up again here, since it may have been closed after the password was checked
    // outside the transaction.
    const controlserver::Account* acc = tx_.State().FindAccount(email);
    if (acc == nullptr || acc->closed) return base::Fail(Refuse(403, "this account is closed"));
    const uint32_t network = acc->network_id;
    // The token decides first. With no node for the token, a node holding the key is taken over if
    // it is in this account and refused otherwise. With both found, they must be the same node, or
    // two nodes would end up with one key. With neither, a new node is made, so an unknown token
    // is no error here.
    NodeEntry* node = tx_.NodeByToken(req_.node_token);
    NodeEntry* keyed = tx_.NodeByKey(req_.public_key);
    if (node == nullptr && keyed != nullptr) {
      if (keyed->account != email) return base::Fail(KeyTaken());
      node = keyed;
    } else if (node != nullptr && keyed != nullptr && keyed != node) {
      return base::Fail(KeyTaken());
    }
    if (node == nullptr) {
      auto made = NewNode();
      if (!made) return made;
      node = *made;
    }
    node->account = email;
    node->network_id = network;
    return node;
  }

  // The node an anonymous registration names: the anonymous node of its token, else a new one.
  base::Result<NodeEntry*> Anonymous() {
    NodeEntry* keyed = tx_.NodeByKey(req_.public_key);
    NodeEntry* node = nullptr;
    if (!req_.node_token.empty()) {
      node = tx_.NodeByToken(req_.node_token);
      // A token that names no anonymous node is refused rather than answered with a new node, so a
      // node that belongs to an account cannot be pulled out of it this way.
      if (node == nullptr || !node->Anonymous()) {
        return base::Fail(Refuse(401, "this device's registration is not known any more"));
      }
      if (keyed != nullptr && keyed != node) return base::Fail(KeyTaken());
    } else {
      // Without a token a known key is not enough to get its node back, not even an anonymous one.
      if (keyed != nullptr) return base::Fail(KeyTaken());
      auto made = NewNode();
      if (!made) return made;
      node = *made;
    }
    node->account.clear();
    node->network_id = tx_.AnonymousNetwork();
    return node;
  }

  // The node of a login with its token alone.
  base::Result<NodeEntry*> Token() {
    auto node = svc_.Authenticate(tx_, req_.node_token);
    if (!node) return node;
    NodeEntry* keyed = tx_.NodeByKey(req_.public_key);
    // A key no other node holds is accepted, so a device may change its key while logging in with
    // its token; Finish stores the new one.
    if (keyed != nullptr && keyed != *node) return base::Fail(KeyTaken());
    return node;
  }

  // Records what every registration sends and answers with the node's registration.
  base::Result<HttpResponse> Finish(NodeEntry& node, const std::string& name, Secrets secrets) {
    node.name = name;
    node.public_key = req_.public_key;
    node.os = req_.os;
    node.version = req_.version;
    // Each registration replaces both hashes, so the device must keep the new tokens from the
    // answer. The hashes are taken before the secrets are moved into that answer below.
    node.token_hash = TokenHash(secrets.token);
    node.relay_token_hash = TokenHash(secrets.relay_token);
    node.last_seen = now_;
    base::Logf(svc_.Log(), "register: node {} ({}) {}", node.id, node.name,
               node.Anonymous() ? "without an account" : "of " + node.account);
    return JsonResponse(svc_.Registration(tx_.State(), node, std::move(secrets.token),
                                          std::move(secrets.relay_token), now_));
  }

 private:
  base::Result<NodeEntry*> NewNode() {
    auto tarn_id = tx_.State().NewTarnID();
    if (!tarn_id) return base::Fail(tarn_id.error());
    auto ip = tx_.State().NewAddress(svc_.Settings().prefix);
    // Failing to find an address is answered 503 with the reason, while a failure to make the Tarn
    // ID is passed on as it came.
    if (!ip) return base::Fail(Refuse(503, ip.error().Text()));
    NodeEntry n;
    n.tarn_id = std::move(*tarn_id);
    n.ip = std::move(*ip);
    n.registered = now_;
    return &tx_.AddNode(std::move(n));
  }

  ControlService& svc_;
  ControlTx& tx_;
  const RegisterRequest& req_;
  base::Time now_;
};

HttpResponse Register(ControlService& svc, const HttpRequest& http) {
  auto body = DecodeBody<RegisterRequest>(http);
  if (!body) return BadJson(body.error());
  if (auto ok = CheckLimits(*body); !ok) return Answer(base::Fail(ok.error()), svc.Log());
  RegisterRequest& req = *body;
  auto key = keys::ParsePublicKey(req.public_key);
  if (!key || key->IsZero()) {
    return ErrorReply(400, "the public key must be 32 bytes in base64");
  }
  // Stores the key as the parser writes it, so the lookups by key compare one spelling of it with
  // another of the same form.
  req.public_key = key->String();
  // Either field alone makes this an account login, so a half-filled form gets a 400 instead of
  // passing as an anonymous or token registration.
  const bool account_login = !req.email.empty() || !req.password.empty();
  const std::string email = NormalizeEmail(req.email);
  if (account_login) {
    if (email.empty() || req.password.empty()) {
      return ErrorReply(400, "an account login needs both the e-mail and the password");
    }
    const std::string account = "email:" + email;
    // The try is taken before the password is checked, so a caller who must wait never reaches the
    // check.
    if (auto refused = svc.PasswordTries().Take(account, http.remote_ip)) return *refused;
    const auto ok = svc.CheckPassword(email, req.password);
    const HttpResponse refused = ok ? HttpResponse{} : Answer(base::Fail(ok.error()), svc.Log());
    // Only a 401 leaves the try counted as a wrong password.
    svc.PasswordTries().Settle(account, http.remote_ip, !ok && refused.status == 401);
    if (!ok) return refused;
  } else if (!req.anonymous && req.node_token.empty()) {
    return ErrorReply(401, "log in with an e-mail and a password");
  } else if (req.anonymous && req.node_token.empty() && !svc.NewAnonymous().Take(http.remote_ip)) {
    // The address's allowance is drawn on only when a new anonymous node is asked for; a device
    // that sends its token skips it.
    return ErrorReply(429, "too many new registrations from this address: try again later");
  }
  // Made ahead of the transaction, so a failure here ends the request before any node is touched.
  auto secrets = NewSecrets();
  if (!secrets) return Answer(base::Fail(secrets.error()), svc.Log());

  return Answer(svc.Store().Update([&](ControlTx& tx) -> base::Result<HttpResponse> {
    Registrar reg(svc, tx, req);
    // The account login wins over the anonymous flag, and that over a token alone. A request with
    // both a password and a token is thus an account login whose token picks the node.
    auto node = account_login ? reg.Account(email) : req.anonymous ? reg.Anonymous() : reg.Token();
    if (!node) return base::Fail(node.error());
    // An empty name keeps the one the node already has, and a new node becomes "device". The
    // fallback may be a temporary string, which lives until the call returns; DeviceName gives
    // back a copy.
    auto name = DeviceName(req.device_name, (*node)->name.empty() ? "device" : (*node)->name);
    if (!name) return base::Fail(name.error());
    // The secrets are moved out here, so this function can give a good answer only once per
    // request.
    return reg.Finish(**node, *name, std::move(*secrets));
  }),
                svc.Log());
}

HttpResponse Logout(ControlService& svc, const HttpRequest& http) {
  auto body = DecodeBody<control::LogoutRequest>(http);
  if (!body) return BadJson(body.error());
  const bool keep_registered = body->anonymous;
  auto secrets = NewSecrets();
  if (!secrets) return Answer(base::Fail(secrets.error()), svc.Log());
  return svc.ForNode(http, [&](ControlTx& tx, NodeEntry& node) -> base::Result<HttpResponse> {
    if (!keep_registered) {
      // Logged before the removal because the line reads the node.
      base::Logf(svc.Log(), "logout: node {} ({}) removed", node.id, node.name);
      tx.RemoveNode(node.id);
      return HttpResponse{.body = "{}"};
    }
    // The PC leaves its account for a registration without one: same node and Tarn ID, new
    // secrets, no peers.
    node.account.clear();
    // The name, key and address are left as they were; only the membership and the secrets change.
    node.network_id = tx.AnonymousNetwork();
    node.token_hash = TokenHash(secrets->token);
    node.relay_token_hash = TokenHash(secrets->relay_token);
    base::Logf(svc.Log(), "logout: node {} ({}) stays registered without an account", node.id,
               node.name);
    return JsonResponse(svc.Registration(tx.State(), node, std::move(secrets->token),
                                         std::move(secrets->relay_token), svc.Now()));
  });
}

HttpResponse Rename(ControlService& svc, const HttpRequest& http) {
  auto body = DecodeBody<control::RenameRequest>(http);
  if (!body) return BadJson(body.error());
  if (auto ok = CheckLimits(*body); !ok) return Answer(base::Fail(ok.error()), svc.Log());
  return svc.ForNode(http, [&](ControlTx&, NodeEntry& node) -> base::Result<HttpResponse> {
    // With no fallback, a blank name comes back empty and is refused below instead of silently
    // keeping the old one.
    auto name = DeviceName(body->name, "");
    if (!name) return base::Fail(name.error());
    if (name->empty()) return base::Fail(Refuse(400, "give the device a name"));
    node.name = std::move(*name);
    return HttpResponse{.body = "{}"};
  });
}

}  // namespace

// Registration is added to the router directly, with its own body limit, because a new device has
// no node yet; the other two act on an existing node and go through AddNodeRoute. The register
// handler keeps a reference to the service, which must outlive the router's use of it.
void AddRegisterRoutes(Router& routes, ControlService& svc) {
  routes.Add("POST", "/api/v1/register", [&svc](HttpRequest& r) { return Register(svc, r); },
             {.max_body = kMaxRegisterBody});
  svc.AddNodeRoute(routes, "POST", "/api/v1/logout", Logout);
  svc.AddNodeRoute(routes, "POST", "/api/v1/rename", Rename);
}

}  // namespace tarn::controlserver
