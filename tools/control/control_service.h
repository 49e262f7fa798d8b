// The shared side of the control protocol's routes: the settings from the command line, the
// views of nodes, networks, sessions and registrations that replies carry, and authentication
// by node token or by account password. Handlers call it from the server's threads; besides
// the store, which has its own lock, it keeps only bounds that lock themselves.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/log.h"
#include "internal/control/exit.h"
#include "internal/control/messages.h"
#include "internal/control/session.h"
#include "tools/control/control_store.h"
#include "tools/control/exit_servers.h"
#include "tools/control/guess_limit.h"
#include "tools/control/http.h"
#include "tools/control/mesh_prefix.h"
#include "tools/control/passwords.h"
#include "tools/control/proof_tries.h"
#include "tools/control/router.h"
#include "tools/control/source_limit.h"

namespace tarn::controlserver {

struct ControlSettings {
  MeshPrefix prefix;
  int64_t poll_seconds = 15;
  std::string relay_addr;  // the relay named in registrations; empty: none
  std::vector<control::ExitConfig> exits;
  std::map<int64_t, ExitServer> exit_servers;  // the exits that run, by location id
  std::string latest;  // the newest program version, unless the test interface sets one
  base::Duration session_time = std::chrono::minutes(2);  // a session's life after each beat
};

// An account's e-mail as stored: trimmed, in lower case.
std::string NormalizeEmail(std::string_view email);

class ControlService {
 public:
  ControlService(ControlStore& store, base::Clock& clock, base::LogFn log, ControlSettings settings,
                 PasswordCost cost);

  ControlStore& Store() { return store_; }
  const ControlSettings& Settings() const { return settings_; }
  base::Time Now() { return clock_.Now(); }
  const base::LogFn& Log() const { return log_; }
  PasswordCost Cost() const { return cost_; }
  // Turns for new registrations without an account, by source address.
  SourceLimit& NewAnonymous() { return new_anonymous_; }
  // Wrong PINs by Tarn ID, by the viewer's account and by the PC they were typed for.
  GuessLimit& PINViewers() { return pin_viewers_; }
  GuessLimit& PINHosts() { return pin_hosts_; }
  // Tries of account passwords at login, by account and by address.
  ProofTries& PasswordTries() { return password_tries_; }

  // Runs fn(ControlTx&, NodeEntry&) for the node of the request's bearer token inside a
  // store change; 401 without a known token, 403 when its account is closed.
  template <class F>
  HttpResponse ForNode(const HttpRequest& req, F&& fn) {
    const std::string token(req.BearerToken());
    return Answer(store_.Update([&](ControlTx& tx) -> base::Result<HttpResponse> {
      auto node = Authenticate(tx, token);
      if (!node) return base::Fail(node.error());
      return fn(tx, **node);
    }),
                  log_);
  }
  // The node of a token, when its account is open: 401 or 403 otherwise.
  base::Result<const NodeEntry*> Authorized(const ControlState& st, std::string_view token) const;
  base::Result<NodeEntry*> Authenticate(ControlTx& tx, std::string_view token) const;
  // Adds a route that needs a node token, which is checked from the headers before any of the
  // body is read.
  void AddNodeRoute(Router& routes, std::string method, std::string_view path,
                    HttpResponse (*handler)(ControlService&, const HttpRequest&),
                    size_t max_body = kDefaultMaxBody);

  // Checks an account's e-mail and password: 401 when either is wrong, 403 when the account
  // is closed. Slow by design; call it outside the store's lock.
  base::Result<void> CheckPassword(std::string_view email, std::string_view password);

  control::Node NodeView(const NodeEntry& n, base::Time now) const;
  control::Network NetworkView(const ControlState& st, const NodeEntry& n) const;
  // The other nodes of the node's network, by id; none for a node without an account.
  std::vector<control::Node> Peers(const ControlState& st, const NodeEntry& n,
                                   base::Time now) const;
  // The same peers as their JSON texts (ControlState::PeerTexts), for MapAnswerBody.
  PeerRuns PeerTexts(const ControlState& st, const NodeEntry& n, base::Time now) const;
  // The session as the given side of it sees it.
  control::Session SessionView(const ControlState& st, const SessionEntry& s, uint32_t side,
                               base::Time now) const;
  // The live sessions of a node, as it sees them.
  std::vector<control::Session> Sessions(const ControlState& st, uint32_t node,
                                         base::Time now) const;
  control::RegisterResponse Registration(const ControlState& st, const NodeEntry& n,
                                         std::string token, std::string relay_token,
                                         base::Time now) const;

 private:
  // A node polls every poll_seconds; three missed polls make it offline.
  base::Duration OnlineWindow() const;

  ControlStore& store_;
  base::Clock& clock_;
  base::LogFn log_;
  ControlSettings settings_;
  PasswordCost cost_;
  SourceLimit new_anonymous_;
  GuessLimit pin_viewers_;
  GuessLimit pin_hosts_;
  ProofTries password_tries_;
};

// The route groups of the control protocol.
void AddRegisterRoutes(Router& routes, ControlService& svc);
void AddMapRoutes(Router& routes, ControlService& svc);
void AddExitRoutes(Router& routes, ControlService& svc);
void AddRemoteRoutes(Router& routes, ControlService& svc);
void AddBackupRoutes(Router& routes, ControlService& svc);

}  // namespace tarn::controlserver
