// Fuzz target over the UAPI socket as a configuration tool speaks to it: the input is what
// one connection sends (get and set requests, each ended by a blank line), sent over a real
// Unix socket to the device's UAPI server, whose answers are read as they come. The device
// runs on in-memory stand-ins for its adapter and transport; every so many inputs its peers
// are replaced by none, so that what the requests configure stays small.
#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/socket_exchange_test.h"
#include "internal/base/temp_dir_test.h"
#include "internal/wireguard/device.h"
#include "internal/wireguard/fakes_test.h"
#include "internal/wireguard/uapi.h"

namespace {

using namespace tarn;
using namespace tarn::wireguard;

constexpr size_t kInputsPerReset = 512;
// A request over this size closes its connection; the input is never that long.
constexpr size_t kMaxRequest = 1 << 20;

struct Harness {
  base::TempDir dir{"tarn-uapi-fuzz"};
  std::shared_ptr<testing::MemNetwork> net = std::make_shared<testing::MemNetwork>();
  std::shared_ptr<Device> device =
      std::make_shared<Device>(std::make_shared<testing::MemAdapter>(),
                               std::make_shared<testing::MemTransport>(net, "mem:a"),
                               DeviceOptions{.crypto_workers = 1});
  std::unique_ptr<UapiServer> server;
  size_t inputs = 0;

  Harness() {
    auto listening = UapiServer::Listen(dir / "wg.sock", device, {}, kMaxRequest);
    if (!listening) __builtin_trap();
    server = std::move(*listening);
  }
  ~Harness() {
    server->Close();
    device->Close();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness h;
  if (++h.inputs % kInputsPerReset == 0) (void)h.device->IpcSet("replace_peers=true\n");
  (void)base::testing::Exchange(base::testing::ConnectUnix(h.server->Path()), {data, size});
  // The socket still serves: a read of the device's settings ends with its errno line.
  if (!base::testing::StillAnswers(base::testing::ConnectUnix(h.server->Path()), "get=1\n\n",
                                   "errno=0\n\n")) {
    __builtin_trap();
  }
  return 0;
}
