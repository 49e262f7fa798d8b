/*
 * Turns a configuration and an optional earlier State into a registered, saved State. Login and
 * RegisterAnonymous share the same path: take or load a State, overlay the configured values, make
 * sure there is a key pair, send the request, then let SaveRegistration apply the reply and write
 * it to disk. Login sends one request, while RegisterAnonymous may send a second after dropping
 * the token or key that the server refused. Nothing is saved before the server has accepted, and
 * if saving then fails, the error carries the State so the caller can pass it in again.
 */
#include "internal/client/register.h"

#include "internal/client/host.h"
#include "internal/control/client.h"
#include "internal/control/errors.h"
#include "internal/version/version.h"

namespace tarn::client {
namespace {

constexpr int kAnonymousAttempts = 2;

// The saved State, or an empty one when there is none. One that cannot be read is the error
// unless `afresh`: logging in with an account may start anew, since LoadState kept the files.
base::Result<State> LoadOrEmpty(const std::string& folder, bool afresh) {
  auto st = LoadState(folder);
  if (st) return st;
  // Only an unreadable State stops here. Any other load error falls through to an empty State,
  // whatever `afresh` says.
  if (base::Is(st.error(), ErrStateUnreadable) && !afresh) return base::Fail(st.error());
  return State{};
}

// The order of preference is the configured name, the name already in the State, the host name,
// then "device".
void NameDevice(State& st, const Config& cfg) {
  if (!cfg.device_name.empty()) st.device_name = cfg.device_name;
  if (st.device_name.empty()) st.device_name = HostnameOr(OSHostname());
}

// The request fields every registration carries.
control::RegisterRequest BaseRequest(const State& st, const keys::PrivateKey& key) {
  return {
      .device_name = st.device_name,
      .public_key = key.Public().String(),
      .os = std::string(HostOS()),
      .version = ProgramVersion(),
  };
}

// Where the State is the only record of the node that the server now holds for this PC.
struct Unsaved {
  State st;
};

base::Result<State> SaveRegistration(State st, const control::RegisterResponse& reply,
                                     const Config& cfg) {
  // The reply is applied before saving, so on failure the error holds the new node's token and id
  // together with the key pair that was registered.
  st.ApplyRegister(reply);
  if (auto r = st.Save(cfg.state_dir); !r) {
    return base::Fail(base::KindErrorf(ErrStateNotSaved, "cannot save the state: {}", r.error())
                          .WithDetail(Unsaved{std::move(st)}));
  }
  return st;
}

bool IsKeyConflict(const base::Error& err) {
  const auto* status = base::As<control::StatusError>(err);
  return status != nullptr && status->code == 409;
}

}  // namespace

const State* UnsavedRegistration(const base::Error& err) {
  // The pointer leads into the error's own detail: copy the State before the error goes away.
  const Unsaved* unsaved = base::As<Unsaved>(err);
  return unsaved != nullptr ? &unsaved->st : nullptr;
}

std::string HostnameOr(const base::Result<std::string>& hostname) {
  if (!hostname || hostname->empty()) return "device";
  return *hostname;
}

void State::ApplyRegister(const control::RegisterResponse& reply) {
  node_token = reply.node_token;
  if (!reply.email.empty()) email = reply.email;
  anonymous = reply.plan.tier == control::kAnonymousTier;
  // This must come after the e-mail is taken from the reply: an anonymous node keeps none, even if
  // one was configured or came back.
  if (anonymous) email.clear();
  // A reply without a Tarn ID leaves the known one in place, whereas the node, network and relay
  // fields below are overwritten even by empty values.
  if (!reply.node.tarn_id.empty()) tarn_id = reply.node.tarn_id;
  node_id = reply.node.id;
  node_ip = reply.node.ip;
  network_id = reply.network.id;
  network_name = reply.network.name;
  network_cidr = reply.network.cidr;
  relay_addr = reply.relay.addr;
  relay_token = reply.relay.token;
  poll_seconds = reply.poll_seconds;
  peers = reply.peers;
}

base::Result<State> Login(const base::Context& ctx, const Config& cfg,
                          std::optional<State> given) {
  const bool account = !cfg.email.empty() && !cfg.password.empty();
  // A complete account wins over a token: with both configured, cfg.node_token is not used at all.
  const bool token = !account && !cfg.node_token.empty();
  if (!given) {
    auto loaded = LoadOrEmpty(cfg.state_dir, /*afresh=*/account);
    if (!loaded) return base::Fail(loaded.error());
    given = std::move(*loaded);
  }
  State st = std::move(*given);
  if (!cfg.server_url.empty()) st.server_url = cfg.server_url;
  if (!cfg.email.empty()) st.email = cfg.email;
  if (!cfg.device_name.empty()) st.device_name = cfg.device_name;

  // Checked after the overlay, so a URL from the saved State is enough, and before a key is made
  // or a request is sent.
  if (st.server_url.empty() || (!account && !token)) {
    return base::Fail(base::Error(ErrNoCredentials));
  }
  NameDevice(st, cfg);
  auto key = st.EnsureKey();
  if (!key) return base::Fail(key.error());

  control::RegisterRequest req = BaseRequest(st, *key);
  if (account) {
    req.email = cfg.email;
    req.password = cfg.password;
    req.node_token = st.node_token;  // lets the server move this very node into the account
  } else {
    req.node_token = cfg.node_token;
  }
  auto reply = control::NewClient(st.server_url).Register(ctx, req);
  if (!reply) return base::Fail(reply.error());
  return SaveRegistration(std::move(st), *reply, cfg);
}

base::Result<State> RegisterAnonymous(const base::Context& ctx, std::optional<State> given,
                                      const Config& cfg) {
  if (!given) {
    auto loaded = LoadOrEmpty(cfg.state_dir, /*afresh=*/false);
    if (!loaded) return base::Fail(loaded.error());
    given = std::move(*loaded);
  }
  State st = std::move(*given);
  if (!cfg.server_url.empty()) st.server_url = cfg.server_url;
  if (st.server_url.empty()) return base::Fail(base::Error(ErrNoServer));
  NameDevice(st, cfg);

  const control::Client api = control::NewClient(st.server_url);
  for (int attempt = 0; attempt < kAnonymousAttempts; ++attempt) {
    // Inside the loop because a key conflict clears the private key; the next round then makes a
    // new pair and builds the request from it.
    auto key = st.EnsureKey();
    if (!key) return base::Fail(key.error());
    control::RegisterRequest req = BaseRequest(st, *key);
    req.anonymous = true;
    if (st.anonymous) req.node_token = st.node_token;  // the same anonymous node again

    auto reply = api.Register(ctx, req);
    if (reply) return SaveRegistration(std::move(st), *reply, cfg);
    // Blames the token only if one was sent. Clearing `anonymous` makes the next round leave it
    // out; the reply to that round sets the flag again. A 401 without a token goes to the last
    // branch and ends the loop.
    if (base::Is(reply.error(), control::ErrUnauthorized) && !req.node_token.empty()) {
      st.anonymous = false;  // the token is gone: register a new anonymous node
    } else if (IsKeyConflict(reply.error())) {
      st.private_key.clear();  // another node holds this key: make a new pair
    } else {
      return base::Fail(reply.error());
    }
  }
  // Reached when both rounds ended in a refused token or a key conflict, in either combination.
  // The last server error is not passed on.
  return base::Fail(base::Error(ErrRegisterFailed));
}

}  // namespace tarn::client
