/*
 * Connects the updater to the rest of the client: the configuration, the host and two other
 * features become the values and callbacks of an UpdaterEnv, from which UpdateFeature builds its
 * updater. The server address and the automatic choice are read from the host at each call, while
 * the folder, the update address and whether updates are supported are settled once, at
 * construction.
 */
#include "internal/client/updates/feature.h"

#include "internal/client/errors.h"
#include "internal/client/updates/installer.h"
#include "internal/platform/registry.h"

namespace tarn::client {
namespace {

// The callbacks keep references to the host and the configuration, so both must outlive the
// updater; the backup and the remote desktop are held by shared pointer.
UpdaterEnv EnvOf(const FeatureEnv& env, std::shared_ptr<Backup> backup,
                 std::shared_ptr<RemoteDesktop> remote) {
  FeatureHost& host = env.host;
  const Config& cfg = env.config;
  return UpdaterEnv{
      .clock = *cfg.clock,
      .log = cfg.log,
      .state_dir = cfg.state_dir,
      .update_url = cfg.update_url,
      .server_url =
          [&host, &cfg] {
            // Without a state, or with one that names no server, the configured fallback is used.
            if (auto st = host.CurrentState(); st && !st->server_url.empty()) {
              return st->server_url;
            }
            return cfg.FallbackServerURL();
          },
      .auto_choice =
          [&host] {
            // No state counts as off.
            auto st = host.CurrentState();
            return st && st->update.automatic;
          },
      .save_auto =
          [&host](bool on) {
            // A choice that cannot be kept is not taken: memory and disk agree.
            auto saved = host.ChangeSetting([on](State& st) { st.update.automatic = on; });
            if (saved) return UpdaterEnv::SavedChoice{.stored = true};
            return UpdaterEnv::SavedChoice{.stored = false, .error = saved.error()};
          },
      .backup_busy = [backup] { return backup->Busy(); },
      .remote_busy = [remote] { return remote->InUse(); },
      .start_installer = &StartInstaller,
      .supported = InstalledBySetup(platform::Registry::Machine()),
      .os = std::string(UpdateOS()),
  };
}

}  // namespace

UpdateFeature::UpdateFeature(const FeatureEnv& env, std::shared_ptr<Backup> backup,
                             std::shared_ptr<RemoteDesktop> remote)
    : updater_(EnvOf(env, std::move(backup), std::move(remote))) {}

std::shared_ptr<Updates> NewUpdates(const FeatureEnv& env, std::shared_ptr<Backup> backup,
                                    std::shared_ptr<RemoteDesktop> remote) {
  return std::make_shared<UpdateFeature>(env, std::move(backup), std::move(remote));
}

}  // namespace tarn::client
