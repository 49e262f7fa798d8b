/*
 * Keeps a JSON record of host routes and a DNS adapter, so that settings outliving a killed
 * process can be undone. Note writes it before the settings are applied, Clear deletes it once
 * they are gone, and RemoveLeftovers replays it as removals at the next start. Without a state
 * folder the path is empty and all three do nothing. Failures are logged, not returned, so a
 * record that can't be written doesn't stop the feature.
 */
#include "internal/client/routes/applied_routes.h"

#include <filesystem>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/client/owner_files.h"
#include "internal/netcfg/exit_dns.h"

namespace tarn::client {
namespace {

namespace json = base::json;

struct SavedRoute {
  std::string addr;
  uint32_t if_index = 0;
  std::string gateway;  // empty: none

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("addr", self.addr);
    v("if_index", self.if_index);
    v("gateway", self.gateway, json::kOmitEmpty);
  }
};

struct Saved {
  std::string dns_adapter;
  std::vector<SavedRoute> routes;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("dns_adapter", self.dns_adapter, json::kOmitEmpty);
    v("routes", self.routes);
  }
};

SavedRoute SavedOf(const netcfg::HostRoute& h) {
  return {.addr = h.addr.String(),
          .if_index = h.via.if_index,
          .gateway = h.via.gateway ? h.via.gateway->String() : std::string()};
}

// The routes that still read; a record is ours, but a hand-edited one may not be.
std::vector<netcfg::HostRoute> RoutesOf(const Saved& saved) {
  std::vector<netcfg::HostRoute> out;
  for (const SavedRoute& r : saved.routes) {
    auto addr = net::ParseAddr(r.addr);
    // A bad entry is skipped on its own, so the remaining routes are still removed.
    if (!addr || r.if_index == 0) continue;
    netcfg::HostRoute host{.addr = *addr, .via = {.if_index = r.if_index}};
    // The empty text saved for a route without a gateway does not parse, which leaves the gateway
    // unset, as it was when noted.
    if (auto gateway = net::ParseAddr(r.gateway)) host.via.gateway = *gateway;
    out.push_back(host);
  }
  return out;
}

std::string PathIn(const std::string& folder, std::string_view file) {
  if (folder.empty()) return {};
  return (std::filesystem::path(folder) / file).string();
}

}  // namespace

AppliedRoutes::AppliedRoutes(const Config& cfg, std::string_view file, std::string_view area)
    : cfg_(cfg), path_(PathIn(cfg.state_dir, file)), area_(area) {}

void AppliedRoutes::Note(std::string_view dns_adapter,
                         const std::vector<netcfg::HostRoute>& routes) {
  if (path_.empty()) return;
  Saved saved{.dns_adapter = std::string(dns_adapter)};
  for (const netcfg::HostRoute& h : routes) saved.routes.push_back(SavedOf(h));
  auto written = MakeOwnerDirs(cfg_.state_dir);
  // Each Note replaces the whole record, so the caller must pass every route that is to be removed
  // later, not only new ones.
  if (written) written = base::WriteFileAtomic(path_, json::Encode(saved, {.indent = 2}));
  if (!written) cfg_.Logf("{}: record routes: {}", area_, written.error());
}

void AppliedRoutes::Clear() {
  if (path_.empty()) return;
  if (auto r = RemoveIfPresent(path_); !r) cfg_.Logf("{}: record routes: {}", area_, r.error());
}

void AppliedRoutes::RemoveLeftovers(const base::Context& ctx, netcfg::Netsh& netsh) {
  if (path_.empty()) return;
  auto text = base::ReadFileIfExists(path_);
  // A missing or unreadable file ends here, before anything is logged or removed.
  if (!text || !*text) return;
  auto saved = json::Decode<Saved>(**text);
  if (!saved) {
    cfg_.Logf("{}: routes left by an earlier run: {}", area_, saved.error());
  } else {
    if (auto r = netcfg::RemoveDirectRoutes(ctx, netsh, RoutesOf(*saved)); !r) {
      cfg_.Logf("{}: remove routes left by an earlier run: {}", area_, r.error());
    }
    if (!saved->dns_adapter.empty()) {
      if (auto r = netcfg::ClearDNS(ctx, netsh, saved->dns_adapter); !r) {
        cfg_.Logf("{}: remove DNS servers left by an earlier run: {}", area_, r.error());
      }
    }
    cfg_.Logf("{}: took away the routes and DNS servers an earlier run left", area_);
  }
  // Runs after a failed decode or removal too, so a record is acted on once and not retried at
  // every start.
  Clear();
}

}  // namespace tarn::client
