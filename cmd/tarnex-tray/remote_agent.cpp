#include "cmd/tarnex-tray/remote_agent.h"

#include "internal/base/context.h"
#include "internal/base/task.h"
#include "internal/remote/host.h"

namespace tarn::tray {

void RemoteAgent(const client::Local& local, remote::NameFn device_name, std::stop_token stop,
                 base::Clock& clock) {
  auto host = remote::NewHost(std::move(device_name));
  if (!host) return;
  auto serve = base::StartTask("remote tray accept", [h = *host] { h->Serve(); });

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // On the task that asks for the stop, before its request returns: the tray that quits
  // must not wait for a registration under way, only for its viewers' goodbyes.
  std::stop_callback on_stop(stop, [h = *host, cancel = cancel] {
    cancel();
    h->Close();
    h->EndSessions();
  });
  const int64_t port = (*host)->Port();
  const std::string token = (*host)->Token();
  do {
    (void)local.RegisterAgent(port, token);
  } while (clock.Sleep(ctx, kAgentRegisterEvery));
  serve.Wait();
}

}  // namespace tarn::tray
