// The file-sharing rule: while the user's switch (file_share_on of the State) is on, one
// inbound firewall rule, "Nexlor Tarn file sharing", admits TCP 445 to this PC's mesh
// addresses from the mesh addresses of the current peers only, and nothing else. The rule is
// made to match the switch at start, rewritten at every change of the switch and whenever
// the peers' addresses change, and removed at logout and when the service stops. Every
// change goes through netsh: the old rule is deleted, then the new one added. In user-space
// mode nothing is touched.
//
// Thread-safety: every member may be called from any task. Applications of the rule are
// serialised by their own lock, taken before the daemon's state lock; the last failure's text
// sits behind a leaf lock. No lock of the daemon's is held while netsh runs, except the
// peers' lock of the caller of PeersChanged.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/task.h"
#include "internal/client/feature.h"
#include "internal/netcfg/netsh.h"

namespace tarn::client {

inline constexpr std::string_view kFileShareRuleName = "Nexlor Tarn file sharing";

class FileSharingFeature : public FileSharing {
 public:
  // `netsh` carries the rule out; none (user-space mode) leaves the firewall alone.
  FileSharingFeature(const FeatureEnv& env, std::shared_ptr<netcfg::Netsh> netsh);
  ~FileSharingFeature() override;

  // The user's switch: saved first, so that it holds even when the rule cannot be applied;
  // ErrNotLoggedIn without a State, the rule's failure, else the save's result.
  base::Result<void> SetFileShare(bool enabled);

  // FileSharing.
  base::Result<void> Apply(bool on) override;
  void PeersChanged(const std::vector<control::Node>& peers) override;
  FileShareStatus View(const State* st) override;

  // Feature: Start applies the saved switch in a task of its own; Stop waits for it and
  // removes the rule.
  void Start(const base::Context& ctx) override;
  void Stop() override;
  void AddRoutes(ApiRoutes& routes) override;

 private:
  // With apply_mu_ held: the rule for `on` and the peers' addresses, delete before add.
  base::Result<void> ApplyLocked(bool on, const std::vector<std::string>& remotes);
  // The mesh addresses of these peers, sorted, each checked to be a mesh address.
  static std::vector<std::string> MeshAddressesOf(const std::vector<control::Node>& peers);

  FeatureHost& host_;
  const Config& config_;
  const std::shared_ptr<netcfg::Netsh> netsh_;

  std::mutex apply_mu_;  // serialises applications; guards the members below
  bool on_ = false;
  std::optional<std::vector<std::string>> peers_;  // the map's addresses; none before one came
  std::vector<std::string> applied_;  // the remote addresses of the rule in place; empty: none

  std::mutex fs_mu_;    // leaf: guards fs_err_
  std::string fs_err_;  // the last application's failure; empty after a success

  base::Task start_task_;
};

// The feature with the system's netsh, or none in user-space mode.
std::shared_ptr<FileSharingFeature> NewFileSharing(const FeatureEnv& env);

}  // namespace tarn::client
