// What via or the public server has put into the system's network settings that would outlive
// the service if it ended without taking it away (killed, crashed): host routes on the
// physical path and the DNS servers of an adapter. (The split default routes live on the
// feature's own adapter and go with it.) The record is written to a file of the state folder
// before the settings are applied and removed once they have been taken away, so that the next
// start can take away what an earlier run left.
//
// Thread-safety: one per feature and file, used under the feature's lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/client/config.h"
#include "internal/netcfg/netcfg.h"
#include "internal/netcfg/netsh.h"

namespace tarn::client {

inline constexpr std::string_view kViaRoutesFile = "via-routes.json";
inline constexpr std::string_view kPublicServerRoutesFile = "public-server-routes.json";

class AppliedRoutes {
 public:
  // The record in `file` of the state folder; nothing is recorded without a state folder.
  // Failures are logged after `area` ("use network", "public server").
  AppliedRoutes(const Config& cfg, std::string_view file, std::string_view area);

  // Before they are applied: these host routes, and the adapter whose DNS servers are set
  // (empty: none).
  void Note(std::string_view dns_adapter, const std::vector<netcfg::HostRoute>& routes);
  // They have been taken away.
  void Clear();
  // Takes away what the record holds from an earlier run, and the record with it.
  void RemoveLeftovers(const base::Context& ctx, netcfg::Netsh& netsh);

 private:
  const Config& cfg_;
  const std::string path_;  // empty: no record
  const std::string area_;
};

}  // namespace tarn::client
