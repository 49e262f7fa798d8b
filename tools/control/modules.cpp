#include "tools/control/module.h"

namespace tarn::controlserver {

// Each part is one line here.
Module RelayModule();
Module StunModule();
Module ControlModule();
Module DownloadModule();
Module TestModule();
Module VaultModule();

std::span<const Module> Modules() {
  static const std::vector<Module> kModules = {
      RelayModule(),     // the relay on a UDP port of its own (before control: it is named there)
      StunModule(),      // the STUN binding responder on a UDP port of its own
      ControlModule(),   // /api/v1: registration, map, public servers, sessions, backup keys
      DownloadModule(),  // /download: the update feed and its installers, from --downloads
      TestModule(),      // /test: scripted faults and events, with --test-api
      VaultModule(),     // /api/v1/vault: the password manager's sealed vaults
  };
  return kModules;
}

}  // namespace tarn::controlserver
