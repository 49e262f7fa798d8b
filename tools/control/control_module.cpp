// The control protocol under /api/v1: its flags, the accounts of the command line and its
// route groups.
#include <charconv>
#include <set>

#include "internal/base/json.h"
#include "internal/base/files.h"
#include "internal/control/bounds.h"
#include "tools/control/control_service.h"
#include "tools/control/module.h"

namespace tarn::controlserver {
namespace {

// The e-mail is held in its normalized form, the password as typed until SyncAccounts hashes it.
struct AccountOption {
  std::string email;
  std::string password;
};

// Splits at the first colon, so a password may hold colons itself: EMAIL:a:b gives the password
// "a:b". One bad value fails the whole list, and no values give an empty list.
base::Result<std::vector<AccountOption>> ParseAccounts(const std::vector<std::string>& values) {
  std::vector<AccountOption> out;
  for (const std::string& v : values) {
    const size_t colon = v.find(':');
    // The test for npos has to come first, since the later ones use colon as a position.
    if (colon == std::string::npos || NormalizeEmail(v.substr(0, colon)).empty() ||
        colon + 1 == v.size()) {
      return base::Fail(base::Error("--account wants EMAIL:PASSWORD"));
    }
    out.push_back({NormalizeEmail(v.substr(0, colon)), v.substr(colon + 1)});
  }
  return out;
}

// What an --exits entry adds to its configuration when its server runs: the server's UAPI
// socket and the pool of node addresses.
struct ExitServerFields {
  std::string uapi;
  std::string pool;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("uapi", self.uapi);
    v("pool", self.pool);
  }
};

// Decodes the same text a second time, for the two fields of ExitServerFields. Entry i of both
// lists is the same JSON element, so the id comes from exits. LoadExits has checked that the ids
// differ; a repeated one would overwrite an earlier server here.
base::Result<std::map<int64_t, ExitServer>> LoadExitServers(
    const std::string& path, const std::string& text,
    const std::vector<control::ExitConfig>& exits) {
  auto fields = base::json::Decode<std::vector<ExitServerFields>>(text);
  if (!fields) return base::Fail(base::Errorf("--exits: {}: {}", path, fields.error()));
  std::map<int64_t, ExitServer> out;
  for (size_t i = 0; i < fields->size() && i < exits.size(); ++i) {
    const ExitServerFields& f = (*fields)[i];
    // Without a socket there is no server to run for the entry, so its pool is not looked at.
    if (f.uapi.empty()) continue;
    auto pool = net::ParsePrefix(f.pool);
    if (!pool || !pool->Addr().Is4()) {
      return base::Fail(
          base::Errorf("--exits: {}: a running server needs an IPv4 pool prefix", path));
    }
    out[exits[i].exit.id] = {.uapi = f.uapi, .pool = *pool};
  }
  return out;
}

// Without a path there are no public servers, which is no error. The servers map is written at the
// end, after the checks have passed, so a failure leaves it as it was.
base::Result<std::vector<control::ExitConfig>> LoadExits(const std::optional<std::string>& path,
                                                         std::map<int64_t, ExitServer>& servers) {
  if (!path) return std::vector<control::ExitConfig>{};
  auto text = base::ReadFileIfExists(*path);
  if (!text) return base::Fail(text.error());
  if (!*text) return base::Fail(base::Errorf("--exits: {} does not exist", *path));
  auto exits = base::json::Decode<std::vector<control::ExitConfig>>(**text);
  if (!exits) return base::Fail(base::Errorf("--exits: {}: {}", *path, exits.error()));
  std::set<int64_t> ids;
  for (const auto& e : *exits) {
    // insert reports false for an id already in the set, so with the ids 4, 7, 4 the third entry
    // is refused.
    if (e.exit.id == 0 || !ids.insert(e.exit.id).second) {
      return base::Fail(base::Errorf("--exits: {}: every public server needs its own id", *path));
    }
    // A node would not use it: its tunnel would take its own default.
    if (e.mtu != 0 && (e.mtu < control::kMinTunnelMTU || e.mtu > control::kMaxTunnelMTU)) {
      return base::Fail(base::Errorf("--exits: {}: public server {}: mtu {} is not from {} to {}",
                                     *path, e.exit.id, e.mtu, control::kMinTunnelMTU,
                                     control::kMaxTunnelMTU));
    }
  }
  auto running = LoadExitServers(*path, **text, *exits);
  if (!running) return base::Fail(running.error());
  servers = std::move(*running);
  return std::move(*exits);
}

// Get is dereferenced without a test for prefix and poll because ControlModule gives both a
// default; relay, exits and latest have none, so their absence is handled.
base::Result<ControlSettings> ParseSettings(const Options& opts) {
  ControlSettings s;
  auto prefix = MeshPrefix::Parse(*opts.Get("prefix"));
  if (!prefix) return base::Fail(prefix.error());
  s.prefix = *prefix;
  const std::string poll = *opts.Get("poll");
  // from_chars stops at the first character that does not belong to the number, so end must also
  // reach the end of the text: "15s" would otherwise pass as 15.
  const auto [end, ec] = std::from_chars(poll.data(), poll.data() + poll.size(), s.poll_seconds);
  if (ec != std::errc() || end != poll.data() + poll.size() ||
      s.poll_seconds < control::kMinPollSeconds || s.poll_seconds > control::kMaxPollSeconds) {
    return base::Fail(base::Errorf("--poll wants a number of seconds from {} to {}",
                                   control::kMinPollSeconds, control::kMaxPollSeconds));
  }
  if (auto relay = opts.Get("relay")) {
    if (auto hp = SplitHostPort(*relay); !hp || hp->first.empty()) {
      return base::Fail(base::Error("--relay wants HOST:PORT"));
    }
    s.relay_addr = *relay;
  }
  auto exits = LoadExits(opts.Get("exits"), s.exit_servers);
  if (!exits) return base::Fail(exits.error());
  s.exits = std::move(*exits);
  s.latest = opts.Get("latest").value_or("");
  return s;
}

// Makes the stored accounts match the command line: new ones are added with a network of
// their own, changed passwords are hashed anew, and accounts no longer listed are closed.
base::Result<void> SyncAccounts(ServerEnv& env, const std::vector<AccountOption>& wanted) {
  // Hashing comes before the update, so a failure returns with the store untouched.
  std::map<std::string, std::string> hashes;  // e-mail -> new hash, where one is needed
  for (const AccountOption& a : wanted) {
    // The hash is copied out of the store. An unknown account gives an empty one and so goes on to
    // the hashing below.
    const std::string stored = env.store.Read([&](const ControlState& st) {
      const Account* acc = st.FindAccount(a.email);
      return acc == nullptr ? std::string() : acc->password_hash;
    });
    if (!stored.empty() && VerifyPassword(stored, a.password)) continue;
    auto hash = HashPassword(a.password, env.password_cost);
    if (!hash) return base::Fail(hash.error());
    hashes[a.email] = std::move(*hash);
  }
  return env.store.Update([&](ControlTx& tx) -> base::Result<void> {
    std::vector<std::string> stored;
    for (const auto& [email, acc] : tx.State().Accounts()) stored.push_back(email);
    // Closing all and reopening the listed ones leaves the rest closed: with ann and bob stored
    // and bob and cat wanted, ann ends closed, bob open and cat new. A closed account keeps its
    // network, so listing it again brings that back.
    for (const std::string& email : stored) tx.FindAccount(email)->closed = true;
    for (const AccountOption& a : wanted) {
      Account* acc = tx.FindAccount(a.email);
      if (acc == nullptr) {
        const uint32_t network = tx.AddNetwork(a.email);
        acc = &tx.AddAccount(Account{.email = a.email, .network_id = network});
      }
      acc->closed = false;
      if (auto it = hashes.find(a.email); it != hashes.end()) acc->password_hash = it->second;
    }
    return {};
  });
}

// The flags are parsed before SyncAccounts changes the store, so a bad one stops the start with
// the accounts as they were. The service is made last and shared by the route groups.
base::Result<void> InstallControl(ServerEnv& env) {
  auto settings = ParseSettings(env.options);
  if (!settings) return base::Fail(settings.error());
  if (settings->relay_addr.empty()) settings->relay_addr = env.relay_addr;
  auto accounts = ParseAccounts(env.options.All("account"));
  if (!accounts) return base::Fail(accounts.error());
  if (auto r = SyncAccounts(env, *accounts); !r) return r;
  auto& svc = env.Own<ControlService>(env.store, env.clock, env.log, std::move(*settings),
                                      env.password_cost);
  AddRegisterRoutes(env.routes, svc);
  AddMapRoutes(env.routes, svc);
  AddExitRoutes(env.routes, svc);
  AddRemoteRoutes(env.routes, svc);
  AddBackupRoutes(env.routes, svc);
  return {};
}

}  // namespace

// InstallControl finds these flags by the same names, so renaming one here needs the same change
// there.
Module ControlModule() {
  return Module{
      .name = "control",
      .flags =
          {
              {"account", "EMAIL:PASSWORD", "an account that may log in", true},
              {"prefix", "CIDR", "where mesh addresses come from, inside 100.64.0.0/10", false,
               "100.64.0.0/10"},
              {"poll", "SECONDS", "the sync interval given to nodes", false, "15"},
              {"relay", "HOST:PORT", "the relay named in registrations"},
              {"exits", "FILE", "public servers: a JSON list of tunnel configurations"},
              {"latest", "VERSION", "the newest program version told to nodes"},
          },
      .install = InstallControl,
  };
}

}  // namespace tarn::controlserver
