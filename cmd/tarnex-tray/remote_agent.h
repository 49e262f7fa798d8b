// The tray's screen agent: serves remote desktop of the signed-in user's own screen on a
// loopback port (remote::Host) and tells the service that port and its token every 30 s
// through the local API, so that the service can bring viewers to this user's screen.
//
// Thread-safety: RemoteAgent runs on the task that calls it; the host's tasks call
// `device_name` while sessions are served, so it must be safe from any task.
#pragma once

#include <chrono>
#include <stop_token>

#include "internal/base/clock.h"
#include "internal/client/localapi/client.h"
#include "internal/remote/session.h"

namespace tarn::tray {

inline constexpr base::Duration kAgentRegisterEvery = std::chrono::seconds(30);

// Registers at once and then every kAgentRegisterEvery, ignoring the service's answers and
// failures, until `stop` is requested; then stops accepting and returns. The stop request
// itself ends every session with its goodbye, as a click on the banner does, and returns
// once they are over (the display's own mode back) or remote::kHostEndWait has passed.
// Without a listener or random bytes there is no agent for this tray's life, and it returns
// at once, silently: the service then uses its own agent or none.
void RemoteAgent(const client::Local& local, remote::NameFn device_name, std::stop_token stop,
                 base::Clock& clock = base::RealClock());

}  // namespace tarn::tray
