// Fuzz target over the PIN dialogue of this PC's remote-desktop service, as a viewer on the
// mesh reaches it: the input is everything one viewer's connection sends after it was asked
// for the PIN (framed messages: PINs, pings, the session it names, anything else), sent to
// the real listener on a loopback port, whose answers are read as they come. The service runs
// on a fake clock that the harness moves on while the input is served, so that the pauses
// after wrong PINs and the dialogue's time limit pass at once. After each input, a viewer
// from another address must still be asked for the PIN.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/socket_exchange_test.h"
#include "internal/client/remote/control.h"
#include "internal/client/remote/test_host.h"
#include "internal/remote/proto.h"

namespace {

using namespace tarn;
using namespace tarn::client;
using namespace std::chrono_literals;

constexpr const char* kViewerIP = "127.0.0.6";
constexpr const char* kProbeIP = "127.0.0.7";

// A connection from `from` to the listener at `to`, or -1.
int Dial(const char* from, const std::string& to) {
  auto ap = net::ParseAddrPort(to);
  if (!ap) return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in src{.sin_family = AF_INET};
  ::inet_pton(AF_INET, from, &src.sin_addr);
  sockaddr_in dst{.sin_family = AF_INET, .sin_port = htons(ap->Port())};
  ::inet_pton(AF_INET, ap->Addr().String().c_str(), &dst.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Harness {
  base::FakeClock clock;
  Config cfg;
  client::testing::RemoteTestHost host;
  std::shared_ptr<RemoteControl> rc;
  std::string listening;

  Harness() {
    cfg.clock = &clock;
    cfg.remote_agent = [](const std::string&) -> base::Result<std::shared_ptr<base::Stream>> {
      return base::Fail(base::Error("no screen in the fuzz target"));
    };
    host.st->peers.push_back({.id = 6, .name = "desk", .ip = kViewerIP});
    host.st->peers.push_back({.id = 7, .name = "laptop", .ip = kProbeIP});
    rc = std::make_shared<RemoteControl>(FeatureEnv{host, cfg});
    rc->Start(base::Context::Background());
    rc->StartServing(*host.st, *net::ParseAddr("127.0.0.1"));
    for (int i = 0; i < 5000 && host.ListenAddr().empty(); ++i) std::this_thread::sleep_for(1ms);
    listening = host.ListenAddr();
    if (listening.empty() || !rc->SetRemote(true)) __builtin_trap();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness h;
  const int fd = Dial(kViewerIP, h.listening);
  if (fd < 0) __builtin_trap();
  auto served = std::async(std::launch::async, [fd, data, size] {
    return base::testing::Exchange(fd, {data, size}, 10s);
  });
  // Pauses and time limits pass while the input is served.
  while (served.wait_for(1ms) != std::future_status::ready) h.clock.Advance(1h);
  (void)served.get();
  // The service still asks a viewer for the PIN.
  const base::Bytes asked = base::testing::Exchange(Dial(kProbeIP, h.listening), {}, 30s);
  if (asked.empty() || asked[0] != remote::MsgAskPIN) __builtin_trap();
  return 0;
}
