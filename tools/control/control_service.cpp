/*
 * Resolves node tokens and account passwords to records of the store's state, and builds from that
 * state the views that replies carry. A node route checks its token in a store read before the
 * handler runs, and ForNode resolves it again inside the change that uses the node. The view
 * methods take the state and the time from their caller, so one reply can be drawn from a single
 * state at a single moment. CheckPassword copies what it needs out of the store and does the slow
 * hashing afterwards.
 */
#include "tools/control/control_service.h"

#include <algorithm>

#include "internal/base/strings.h"
#include "internal/control/messages.h"

namespace tarn::controlserver {

// The lambda takes an unsigned char because std::tolower is undefined for negative values, which
// plain char can give for bytes above 127. FindAccount looks up the text it is given, so callers
// have to pass e-mails through here first: "  ANN " becomes "ann".
std::string NormalizeEmail(std::string_view email) {
  std::string out(base::TrimSpace(email));
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The store and the clock are kept by reference and must outlive the service. With the limits
// below, two viewers who each type 5 wrong PINs bring a PC to 10, still under its 12, and a third
// can take it past them.
ControlService::ControlService(ControlStore& store, base::Clock& clock, base::LogFn log,
                               ControlSettings settings, PasswordCost cost)
    : store_(store),
      clock_(clock),
      log_(std::move(log)),
      settings_(std::move(settings)),
      cost_(cost),
      new_anonymous_(clock),
      // A viewer gets a few PINs wrong, then waits ever longer, whichever PCs it tries. A PC
      // takes more wrong PINs than one viewer may type before its own wait starts, so that
      // one viewer cannot keep the PC's helper out, while many together still cannot guess.
      pin_viewers_(clock, {.free_tries = 5, .first_wait = std::chrono::minutes(1)}),
      pin_hosts_(clock, {.free_tries = 12, .first_wait = std::chrono::minutes(1)}),
      password_tries_(clock) {}

// The result points into st, so it may be used only while the caller still holds that state,
// inside the store's Read or Update.
base::Result<const NodeEntry*> ControlService::Authorized(const ControlState& st,
                                                          std::string_view token) const {
  if (token.empty()) return base::Fail(Refuse(401, "this request needs a node token"));
  const NodeEntry* node = st.NodeByToken(token);
  if (node == nullptr) {
    return base::Fail(Refuse(401, "this device is not registered any more: log in again"));
  }
  // A node without an account has nothing more to check. An account that is missing altogether is
  // answered like a closed one, with 403.
  if (!node->Anonymous()) {
    const Account* acc = st.FindAccount(node->account);
    if (acc == nullptr || acc->closed) {
      return base::Fail(Refuse(403, "the account of this device is closed"));
    }
  }
  return node;
}

// Going through tx.Node, rather than casting the const node, makes the change remember the old
// record, which both undoing and saving depend on.
base::Result<NodeEntry*> ControlService::Authenticate(ControlTx& tx, std::string_view token) const {
  auto node = Authorized(tx.State(), token);
  if (!node) return base::Fail(node.error());
  return tx.Node((*node)->id);
}

void ControlService::AddNodeRoute(Router& routes, std::string method, std::string_view path,
                                  HttpResponse (*handler)(ControlService&, const HttpRequest&),
                                  size_t max_body) {
  // The check and the handler below capture this, so the service must outlive the router's use of
  // the route.
  const auto check = [this](const HttpRequest& req) -> std::optional<HttpResponse> {
    const std::string token(req.BearerToken());
    // The pointer inside known outlives the read that found it, so only success or failure is
    // looked at here. A handler has to find the node again.
    auto known = store_.Read([&](const ControlState& st) { return Authorized(st, token); });
    if (known) return std::nullopt;
    return Answer(base::Fail(known.error()), log_);
  };
  routes.Add(
      std::move(method), path, [this, handler](HttpRequest& req) { return handler(*this, req); },
      RouteLimits{.max_body = max_body, .check = check, .check_authenticates = true});
}

// Leaves password_tries_ alone, so bounding the tries is up to the caller.
base::Result<void> ControlService::CheckPassword(std::string_view email,
                                                 std::string_view password) {
  const std::string key = NormalizeEmail(email);
  std::string other_hash;
  // The account is copied so that the hashing below runs after the read has ended and does not
  // hold up other requests.
  const auto account = store_.Read([&](const ControlState& st) -> std::optional<Account> {
    const Account* a = st.FindAccount(key);
    // An unknown e-mail is checked against another account's hash, so that it takes as long
    // as a wrong password and does not tell which e-mails have an account.
    if (a == nullptr && !st.Accounts().empty()) {
      other_hash = st.Accounts().begin()->second.password_hash;
    }
    return a == nullptr ? std::nullopt : std::optional<Account>(*a);
  });
  const bool match = VerifyPassword(account ? account->password_hash : other_hash, password);
  // Both conditions count: for an unknown e-mail the password may happen to match the borrowed
  // hash. That an account is closed is told only after its password was right.
  if (!account || !match) return base::Fail(Refuse(401, "wrong e-mail or password"));
  if (account->closed) return base::Fail(Refuse(403, "this account is closed"));
  return {};
}

// The floor of 15 keeps short poll times from making nodes flicker: 5 or 15 seconds give a window
// of 45, while 60 gives 180.
base::Duration ControlService::OnlineWindow() const {
  return std::chrono::seconds(3 * std::max<int64_t>(settings_.poll_seconds, 15));
}

control::Node ControlService::NodeView(const NodeEntry& n, base::Time now) const {
  return n.View(now, OnlineWindow());
}

// The address range is the same for all networks. An id without a record yields an empty name, not
// a failure.
control::Network ControlService::NetworkView(const ControlState& st, const NodeEntry& n) const {
  const NetworkEntry* net = st.FindNetwork(n.network_id);
  return control::Network{
      .id = n.network_id,
      .name = net != nullptr ? net->name : "",
      .cidr = settings_.prefix.String(),
  };
}

std::vector<control::Node> ControlService::Peers(const ControlState& st, const NodeEntry& n,
                                                 base::Time now) const {
  std::vector<control::Node> out;
  if (n.Anonymous()) return out;  // PCs without an account see nobody
  const std::set<uint32_t>& ids = st.NetworkNodes(n.network_id);
  out.reserve(ids.size());
  for (const uint32_t id : ids) {
    // The ids come from the network index, which takes in a change's nodes only at commit, so a
    // node added by a running change is not listed yet.
    if (id != n.id) out.push_back(NodeView(*st.FindNode(id), now));
  }
  return out;
}

PeerRuns ControlService::PeerTexts(const ControlState& st, const NodeEntry& n,
                                   base::Time now) const {
  if (n.Anonymous()) return {};
  return st.PeerTexts(n.network_id, n.id, now, OnlineWindow());
}

// A side that is not the viewer is taken for the host: with viewer 4 and host 9, side 9 gets
// viewer = false and node 4 as its peer. If the other node is gone, peer and who keep their
// defaults.
control::Session ControlService::SessionView(const ControlState& st, const SessionEntry& s,
                                             uint32_t side, base::Time now) const {
  const bool viewer = s.viewer == side;
  const NodeEntry* other = st.FindNode(viewer ? s.host : s.viewer);
  control::Session out{.id = s.id, .viewer = viewer, .guest = s.guest, .until = s.until};
  if (other != nullptr) {
    out.peer = NodeView(*other, now);
    out.who = other->account;
  }
  return out;
}

std::vector<control::Session> ControlService::Sessions(const ControlState& st, uint32_t node,
                                                       base::Time now) const {
  std::vector<control::Session> out;
  for (const auto& [id, s] : st.Sessions()) {
    // A session whose until equals now has already ended.
    if ((s.viewer == node || s.host == node) && s.until > now) {
      out.push_back(SessionView(st, s, node, now));
    }
  }
  return out;
}

// The single now goes to both the node's and the peers' views, so all are judged online at the
// same moment.
control::RegisterResponse ControlService::Registration(const ControlState& st, const NodeEntry& n,
                                                       std::string token, std::string relay_token,
                                                       base::Time now) const {
  return control::RegisterResponse{
      .node_token = std::move(token),
      .email = n.account,
      .node = NodeView(n, now),
      .network = NetworkView(st, n),
      .peers = Peers(st, n, now),
      .relay = {.addr = settings_.relay_addr, .token = std::move(relay_token)},
      .poll_seconds = settings_.poll_seconds,
      .plan = {.tier = n.Anonymous() ? std::string(control::kAnonymousTier) : "account"},
  };
}

}  // namespace tarn::controlserver
