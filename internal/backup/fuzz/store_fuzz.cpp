// Fuzz target over the store service as a device's connection reaches it: the input after
// its first byte is everything the caller sends on one connection (requests one after
// another, with their bodies), served as the service serves a connection, into a base folder
// of its own. The first byte picks the caller: device 17, device 18 or an address of no
// device. The base folder is emptied every so many inputs, so that what the requests store
// stays small.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "internal/backup/server.h"
#include "internal/base/memory_stream_test.h"
#include "internal/base/temp_dir_test.h"

namespace {

using namespace tarn;
using namespace std::chrono_literals;

constexpr size_t kInputsPerFolder = 256;

// Device 17 ("Office PC") and device 18 ("Laptop") by their addresses; any other caller is
// no device of the network.
std::optional<std::string> Devices(const backup::StoreRequest& req, uint32_t id) {
  const uint32_t caller = req.remote == "10.0.0.17:5000"   ? 17
                          : req.remote == "10.0.0.18:5000" ? 18
                                                           : 0;
  if (caller == 0 || (id != 0 && id != caller)) return std::nullopt;
  return caller == 17 ? "Office PC" : "Laptop";
}

struct Harness {
  base::TempDir folder{"tarn-store-fuzz"};
  backup::Server server{backup::ServerConfig{.root = folder / "base", .auth = Devices}};
  size_t inputs = 0;

  Harness() { server.SetLock(24h); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness harness;
  Harness* h = &harness;
  if (size == 0) return 0;
  if (++h->inputs % kInputsPerFolder == 0) h->folder.Clear();
  static const char* const kCallers[] = {"10.0.0.17:5000", "10.0.0.18:5000", "10.9.9.9:5000"};
  auto stream = std::make_shared<base::testing::MemoryStream>(base::Bytes(data + 1, data + size));
  h->server.ServeConn(base::Context::Background(), {stream, kCallers[data[0] % 3]});
  return 0;
}
