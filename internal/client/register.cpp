#include "internal/client/register.h"

#include "internal/client/host.h"
#include "internal/control/client.h"
#include "internal/control/errors.h"
#include "internal/version/version.h"

namespace tarn::client {
namespace {

constexpr int kAnonymousAttempts = 2;

State loadOrEmpty(const std::string& folder) {
  auto st = LoadState(folder);
  return st ? std::move(*st) : State{};
}

void nameDevice(State& st, const Config& cfg) {
  if (!cfg.DeviceName.empty()) st.device_name = cfg.DeviceName;
  if (st.device_name.empty()) st.device_name = hostnameOr(osHostname());
}

// The request fields every registration carries.
control::RegisterRequest baseRequest(const State& st, const keys::PrivateKey& key) {
  return {
      .device_name = st.device_name,
      .public_key = key.Public().String(),
      .os = std::string(hostOS()),
      .version = ProgramVersion(),
  };
}

base::Result<State> saveRegistration(State st, const control::RegisterResponse& reply,
                                     const Config& cfg) {
  st.applyRegister(reply);
  if (auto r = st.Save(cfg.StateDir); !r) return base::Fail(r.error());
  return st;
}

bool isKeyConflict(const base::Error& err) {
  const auto* status = base::As<control::StatusError>(err);
  return status != nullptr && status->code == 409;
}

}  // namespace

std::string hostnameOr(const base::Result<std::string>& hostname) {
  if (!hostname || hostname->empty()) return "device";
  return *hostname;
}

void State::applyRegister(const control::RegisterResponse& reply) {
  node_token = reply.node_token;
  if (!reply.email.empty()) email = reply.email;
  anonymous = reply.plan.tier == control::kAnonymousTier;
  if (anonymous) email.clear();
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

base::Result<State> Login(const base::Context& ctx, const Config& cfg) {
  State st = loadOrEmpty(cfg.StateDir);
  if (!cfg.ServerURL.empty()) st.server_url = cfg.ServerURL;
  if (!cfg.Email.empty()) st.email = cfg.Email;
  if (!cfg.DeviceName.empty()) st.device_name = cfg.DeviceName;

  const bool account = !cfg.Email.empty() && !cfg.Password.empty();
  const bool token = !account && !cfg.NodeToken.empty();
  if (st.server_url.empty() || (!account && !token)) {
    return base::Fail(base::Error(ErrNoCredentials));
  }
  nameDevice(st, cfg);
  auto key = st.EnsureKey();
  if (!key) return base::Fail(key.error());

  control::RegisterRequest req = baseRequest(st, *key);
  if (account) {
    req.email = cfg.Email;
    req.password = cfg.Password;
    req.node_token = st.node_token;  // lets the server move this very node into the account
  } else {
    req.node_token = cfg.NodeToken;
  }
  auto reply = control::NewClient(st.server_url).Register(ctx, req);
  if (!reply) return base::Fail(reply.error());
  return saveRegistration(std::move(st), *reply, cfg);
}

base::Result<State> RegisterAnonymous(const base::Context& ctx, std::optional<State> given,
                                      const Config& cfg) {
  State st = given ? std::move(*given) : loadOrEmpty(cfg.StateDir);
  if (!cfg.ServerURL.empty()) st.server_url = cfg.ServerURL;
  if (st.server_url.empty()) return base::Fail(base::Error(ErrNoServer));
  nameDevice(st, cfg);

  const control::Client api = control::NewClient(st.server_url);
  for (int attempt = 0; attempt < kAnonymousAttempts; ++attempt) {
    auto key = st.EnsureKey();
    if (!key) return base::Fail(key.error());
    control::RegisterRequest req = baseRequest(st, *key);
    req.anonymous = true;
    if (st.anonymous) req.node_token = st.node_token;  // the same anonymous node again

    auto reply = api.Register(ctx, req);
    if (reply) return saveRegistration(std::move(st), *reply, cfg);
    if (base::Is(reply.error(), control::ErrUnauthorized) && !req.node_token.empty()) {
      st.anonymous = false;  // the token is gone: register a new anonymous node
    } else if (isKeyConflict(reply.error())) {
      st.private_key.clear();  // another node holds this key: make a new pair
    } else {
      return base::Fail(reply.error());
    }
  }
  return base::Fail(base::Error(ErrRegisterFailed));
}

}  // namespace tarn::client
