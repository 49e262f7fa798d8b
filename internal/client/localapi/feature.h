// The local API as a feature of the daemon: the service's one control surface for the command
// line, the tray, the window program, the local web page and the installer, HTTP with JSON on
// the loopback address of Config::local_api (local_api_address.h). Its Start opens it (an
// address off the loopback, or one that cannot be used, is logged "local API disabled: ..."
// and is its start failure: the daemon does not run on out of reach); its Stop, the last of
// the daemon's, closes it gracefully.
//
// Thread-safety: Start and Stop as every feature's; Address from any task.
#pragma once

#include <memory>
#include <string>

#include "internal/client/feature.h"

namespace tarn::client {

class LocalAPI : public Feature {
 public:
  // The address as bound (the port chosen when Config asked for 0); empty while closed.
  virtual std::string Address() = 0;
};

std::shared_ptr<LocalAPI> NewLocalAPI(const FeatureEnv& env);

}  // namespace tarn::client
