/*
 * Turns the saved switch and the peers' addresses into one firewall rule. A switch change, a new
 * peer list and the start task all end in ApplyLocked, which replaces the rule under apply_mu_ and
 * keeps in applied_ the remote addresses that took effect. PeersChanged compares against applied_
 * to skip needless netsh runs, and Stop reads it to see whether a rule needs removing. The failure
 * text has its own lock, so View does not wait for a running netsh.
 */
#include "internal/client/sharing/file_sharing.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/strings.h"
#include "internal/client/localapi/records.h"
#include "internal/client/localapi/routes.h"
#include "internal/net/ip_addr.h"

namespace tarn::client {
namespace {

// Used both to filter peers and as the rule's localip, so it must stay a form that ParsePrefix and
// netsh both accept.
constexpr std::string_view kMeshRange = "100.64.0.0/10";

// Runs netsh once; a failure reads "netsh <first three arguments>: <error>: <output>".
base::Result<void> RunNetsh(netcfg::Netsh& netsh, const std::vector<std::string>& args) {
  const netcfg::NetshResult r = netsh.Run(base::Context::Background(), args);
  if (r.Ok()) return {};
  const std::vector<std::string> head(args.begin(),
                                      args.begin() + std::min<size_t>(3, args.size()));
  return base::Fail(base::Error(fmt::format("netsh {}: {}: {}", fmt::join(head, " "),
                                            r.error->Text(), base::TrimSpace(r.output))));
}

}  // namespace

FileSharingFeature::FileSharingFeature(const FeatureEnv& env,
                                       std::shared_ptr<netcfg::Netsh> netsh)
    : host_(env.host), config_(env.config), netsh_(std::move(netsh)) {}

// The start task uses `this`, so it must end before the members go. The rule itself is removed by
// Stop, not here.
FileSharingFeature::~FileSharingFeature() { start_task_.Wait(); }

std::vector<std::string> FileSharingFeature::MeshAddressesOf(
    const std::vector<control::Node>& peers) {
  static const net::Prefix mesh = *net::ParsePrefix(kMeshRange);
  std::vector<std::string> out;
  for (const control::Node& n : peers) {
    auto ip = net::ParseAddr(n.ip);
    if (ip && ip->Is4() && mesh.Contains(*ip)) out.push_back(ip->String());
  }
  std::ranges::sort(out);
  const auto [first, last] = std::ranges::unique(out);
  out.erase(first, last);
  return out;
}

base::Result<void> FileSharingFeature::SetFileShare(bool enabled) {
  // A switch that cannot be kept is not applied: memory, disk and the rule agree.
  if (auto saved = host_.ChangeSetting([&](State& st) { st.file_share_on = enabled; }); !saved) {
    return saved;
  }
  return Apply(enabled);
}

base::Result<void> FileSharingFeature::Apply(bool on) {
  if (!netsh_) return {};
  std::lock_guard lock(apply_mu_);
  // Kept even if netsh then fails, so that a later PeersChanged tries the rule again.
  on_ = on;
  std::vector<std::string> remotes;
  // Once PeersChanged has delivered a list, that list wins over the State's, even when it is
  // empty.
  if (peers_) {
    remotes = *peers_;
  } else if (std::optional<State> st = host_.CurrentState()) {
    remotes = MeshAddressesOf(st->peers);
  }
  return ApplyLocked(on, remotes);
}

void FileSharingFeature::PeersChanged(const std::vector<control::Node>& peers) {
  if (!netsh_) return;
  std::lock_guard lock(apply_mu_);
  peers_ = MeshAddressesOf(peers);
  // After a failed add applied_ is empty, so any non-empty list is tried again, even an unchanged
  // one. An empty list with no rule in place runs nothing.
  if (!on_ || *peers_ == applied_) return;
  (void)ApplyLocked(true, *peers_);  // logged and shown by itself
}

base::Result<void> FileSharingFeature::ApplyLocked(bool on,
                                                   const std::vector<std::string>& remotes) {
  const std::string name = fmt::format("name={}", kFileShareRuleName);
  // A missing rule is no failure.
  (void)RunNetsh(*netsh_, {"advfirewall", "firewall", "delete", "rule", name});
  // Cleared before the add, so that a failed add leaves it empty and only a success fills it.
  applied_.clear();
  base::Result<void> result;
  // Without peers no address may reach the port: no rule at all.
  if (on && !remotes.empty()) {
    result = RunNetsh(*netsh_, {"advfirewall", "firewall", "add", "rule", name, "dir=in",
                                "action=allow", "protocol=TCP", "localport=445",
                                fmt::format("localip={}", kMeshRange),
                                fmt::format("remoteip={}", fmt::join(remotes, ",")),
                                "enable=yes", "profile=any"});
    if (result) applied_ = remotes;
  }
  {
    std::lock_guard lock(fs_mu_);
    // Switching off, or having no peers, also counts as success and clears an earlier failure.
    fs_err_ = result ? std::string() : result.error().Text();
  }
  if (!result) config_.Logf("shared folders: {}", result.error());
  return result;
}

FileShareStatus FileSharingFeature::View(const State* st) {
  FileShareStatus out{.supported = true};
  if (st == nullptr) return out;
  // The switch comes from the State and the error from the last application, so a share can show
  // as enabled and failed at once.
  out.enabled = st->file_share_on;
  std::lock_guard lock(fs_mu_);
  out.error = fs_err_;
  return out;
}

void FileSharingFeature::Start(const base::Context&) {
  start_task_ = base::StartTask("file sharing", [this] {
    // Applied when the switch is off too, since that deletes a rule left by an earlier run.
    if (std::optional<State> st = host_.CurrentState()) (void)Apply(st->file_share_on);
  });
}

void FileSharingFeature::Stop() {
  // Wait before taking apply_mu_: the start task takes that lock in Apply, so waiting with it held
  // would deadlock.
  start_task_.Wait();
  if (!netsh_) return;
  std::lock_guard lock(apply_mu_);
  if (!applied_.empty()) (void)ApplyLocked(false, {});
}

void FileSharingFeature::AddRoutes(ApiRoutes& routes) {
  routes.Post<SwitchRequest>("/fileshare", {}, {},
                             [this, &routes](RouteRequest&, SwitchRequest& body) {
                               if (auto done = SetFileShare(body.enabled); !done) {
                                 // The failure may be the save's or the rule's; in the second case
                                 // the new switch is already saved.
                                 return ErrorReply(409, done.error().Text());
                               }
                               return routes.StatusReply();
                             });
}

std::shared_ptr<FileSharingFeature> NewFileSharing(const FeatureEnv& env) {
  std::shared_ptr<netcfg::Netsh> netsh;
  // A null netsh is what makes Apply, PeersChanged and Stop return early.
  if (!env.config.skip_netcfg) netsh = netcfg::NewSystemNetsh();
  return std::make_shared<FileSharingFeature>(env, std::move(netsh));
}

}  // namespace tarn::client
