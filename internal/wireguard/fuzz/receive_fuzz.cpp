// Fuzz target over the datagrams a WireGuard device receives: the input after its first byte
// is a run of datagrams, each after its two-byte length, that a device with a fixed key and
// one peer (fixed key, allowed 10.0.0.2/32) receives from the peer's endpoint or, when the
// first byte is odd, from a stranger. Handshake messages, cookie replies and transport data
// take the device's own paths: classification, the handshake queue and its worker, index
// lookups and decryption. The device's answers go nowhere. Each input waits until the
// device's receive loop has taken all of it.
#include <openssl/crypto.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/wireguard/device.h"
#include "internal/wireguard/fakes_test.h"

namespace {

using namespace tarn;
using namespace tarn::wireguard;

// The device's private key (32 bytes of 0x11) and its peer's public key (that of 32 bytes of
// 0x22): fixed, so that a stored handshake initiation from the peer stays valid.
constexpr char kDeviceKey[] = "1111111111111111111111111111111111111111111111111111111111111111";
constexpr char kPeerPublic[] = "0faa684ed28867b97f4a6a2dee5df8ce974e76b7018e3f22a1c4cf2678570f20";

// A transport whose receive function hands out the datagrams of one input, and says when
// the device has come back for more.
class FeedTransport : public Transport, public std::enable_shared_from_this<FeedTransport> {
 public:
  size_t BatchSize() override { return 8; }
  base::Result<void> Close() override {
    std::lock_guard lock(mu_);
    open_ = false;
    changed_.notify_all();
    return {};
  }
  base::Result<OpenResult> Open(uint16_t port) override {
    std::lock_guard lock(mu_);
    open_ = true;
    OpenResult r{.port = port == 0 ? uint16_t(51820) : port};
    r.receivers.push_back([self = shared_from_this()](auto packets, auto sizes, auto endpoints) {
      return self->Receive(packets, sizes, endpoints);
    });
    return r;
  }
  base::Result<EndpointPtr> ParseEndpoint(std::string_view text) override {
    return std::make_shared<testing::MemEndpoint>(std::string(text));
  }
  base::Result<void> Send(std::span<const std::span<const uint8_t>>, const EndpointPtr&) override {
    return {};
  }
  base::Result<void> SetMark(uint32_t) override { return {}; }

  // Hands the datagrams to the device and waits until its receive loop has taken them all.
  void Feed(std::deque<std::pair<std::string, base::Bytes>> datagrams) {
    std::unique_lock lock(mu_);
    if (!open_ || datagrams.empty()) return;
    inbox_ = std::move(datagrams);
    taken_ = false;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !open_ || (inbox_.empty() && taken_); });
  }

 private:
  base::Result<size_t> Receive(std::span<const std::span<uint8_t>> packets,
                               std::span<size_t> sizes, std::span<EndpointPtr> endpoints) {
    std::unique_lock lock(mu_);
    if (inbox_.empty()) {
      taken_ = true;
      changed_.notify_all();
    }
    changed_.wait(lock, [&] { return !open_ || !inbox_.empty(); });
    if (!open_) return base::Fail(base::Error(ErrNetClosed));
    size_t n = 0;
    for (; n < packets.size() && !inbox_.empty(); ++n) {
      auto& [from, d] = inbox_.front();
      const size_t len = std::min(d.size(), packets[n].size());
      std::copy_n(d.begin(), len, packets[n].begin());
      sizes[n] = len;
      endpoints[n] = std::make_shared<testing::MemEndpoint>(from);
      inbox_.pop_front();
    }
    return n;
  }

  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = false;
  bool taken_ = true;
  std::deque<std::pair<std::string, base::Bytes>> inbox_;
};

struct Harness {
  std::shared_ptr<FeedTransport> transport = std::make_shared<FeedTransport>();
  std::shared_ptr<Device> device = std::make_shared<Device>(
      std::make_shared<testing::MemAdapter>(), transport, DeviceOptions{.crypto_workers = 1});

  Harness() {
    // OpenSSL loads its ciphers now: left to the first handshake, that loading could still be
    // under way in the device's thread when the process exits, and race OpenSSL's clean-up.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG | OPENSSL_INIT_ADD_ALL_CIPHERS, nullptr);
    if (!device->IpcSet(std::string("private_key=") + kDeviceKey + "\npublic_key=" + kPeerPublic +
                        "\nallowed_ip=10.0.0.2/32\nendpoint=peer:1\n") ||
        !device->Up()) {
      __builtin_trap();
    }
  }
  ~Harness() { device->Close(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness h;
  if (size == 0) return 0;
  const std::string from = data[0] % 2 == 0 ? "peer:1" : "stranger:9";
  std::deque<std::pair<std::string, base::Bytes>> datagrams;
  const uint8_t* p = data + 1;
  size_t left = size - 1;
  while (left >= 2) {
    const size_t n = std::min(left - 2, size_t(p[0] << 8 | p[1]));
    datagrams.emplace_back(from, base::Bytes(p + 2, p + 2 + n));
    p += 2 + n;
    left -= 2 + n;
  }
  h.transport->Feed(std::move(datagrams));
  return 0;
}
