// The TUN adapter's link events against the real system, and what the device does on them:
// down closes the transport, up opens it again on the same port and starts a new handshake,
// and a new MTU changes how far packets are padded.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/base/unique_fd.h"
#include "internal/keys/keys.h"
#include "internal/net/netns_test.h"
#include "internal/wireguard/device.h"
#include "internal/wireguard/fakes_test.h"
#include "internal/wireguard/tun.h"
#include "internal/wireguard/real_network_test.h"

namespace tarn::wireguard {
namespace {

using net::testing::TestNamespaces;
using testing::MemAdapter;
using testing::ConfigValue;
using testing::WatchedTransport;

bool CanRun() { return TestNamespaces::Available() && ::access("/dev/net/tun", R_OK | W_OK) == 0; }

std::string TunName() {
  static int serial = 0;
  return fmt::format("tl{}-{}", ::getpid() % 100000, serial++);
}

const char* EventName(std::optional<AdapterEvent> e) {
  if (!e) return "none";
  switch (*e) {
    case AdapterEvent::kUp: return "up";
    case AdapterEvent::kDown: return "down";
    case AdapterEvent::kMTUUpdate: return "mtu";
  }
  return "?";
}

std::optional<AdapterEvent> NextEvent(AdapterEvents& events) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
  auto e = events.Next(ctx);
  cancel();
  return e;
}

TEST(LinkEvents, TunReportsUpDownAndMtuChanges) {
  if (!CanRun()) GTEST_SKIP() << "needs root, ip netns and /dev/net/tun";
  TestNamespaces ns;
  const std::string host = ns.Add();
  const std::string name = TunName();
  std::shared_ptr<Adapter> tun;
  ns.In(host, [&] {
    auto made = CreateTUN(name, 1420);
    ASSERT_TRUE(made) << made.error().Text();
    tun = *made;
  });
  ASSERT_TRUE(tun);
  auto events = tun->Events();

  struct Step {
    std::vector<std::string> ip;
    std::vector<AdapterEvent> expected;
    int mtu;
  };
  const Step steps[] = {
      {{"link", "set", name, "up"}, {AdapterEvent::kUp}, 1420},
      {{"link", "set", name, "mtu", "1300"}, {AdapterEvent::kMTUUpdate}, 1300},
      {{"link", "set", name, "down"}, {AdapterEvent::kDown}, 1300},
      {{"link", "set", name, "mtu", "1280"}, {AdapterEvent::kMTUUpdate}, 1280},
      // Both at once: the MTU comes first, so a device comes up with it.
      {{"link", "set", name, "mtu", "1350", "up"}, {AdapterEvent::kMTUUpdate, AdapterEvent::kUp},
       1350},
      // Changes that are none (up again, the same MTU) report nothing: the next event seen
      // is the one of the step after.
      {{"link", "set", name, "up", "mtu", "1350"}, {}, 1350},
      {{"link", "set", name, "down"}, {AdapterEvent::kDown}, 1350},
  };
  for (const Step& s : steps) {
    const std::string what = fmt::format("ip {}", fmt::join(s.ip, " "));
    ns.Ip(host, s.ip);
    for (AdapterEvent want : s.expected) {
      EXPECT_STREQ(EventName(NextEvent(*events)), EventName(want)) << what;
    }
    EXPECT_EQ(tun->MTU().value_or(0), s.mtu) << what;
  }
  ASSERT_TRUE(tun->Close());
  EXPECT_STREQ(EventName(NextEvent(*events)), "none");  // the queue ends with the adapter
}

// Polls `done` until it holds or 20 s have passed.
template <class F>
bool Eventually(F&& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Host a runs a device on a TUN interface (10.72.0.1) with peer b (10.72.0.2), whose device
// has an in-memory adapter and a transport that notes what arrives.
class DeviceOnTun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CanRun()) GTEST_SKIP() << "needs root, ip netns and /dev/net/tun";
    host_a_ = ns_.Add();
    host_b_ = ns_.Add();
    ns_.Link(host_a_, "198.18.72.1/24", host_b_, "198.18.72.2/24");
    ns_.In(host_a_, [&] {
      auto made = CreateTUN(tun_name_, 1420);
      ASSERT_TRUE(made) << made.error().Text();
      tun_ = *made;
      a_ = std::make_shared<Device>(tun_, std::make_shared<UdpTransport>(),
                                    DeviceOptions{{}, nullptr, 1});
      ASSERT_TRUE(a_->Up());
      sender_ = base::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    });
    ASSERT_TRUE(a_ && sender_.Get() >= 0);
    ns_.Ip(host_a_, {"addr", "add", "10.72.0.1/24", "dev", tun_name_});
    ns_.Ip(host_a_, {"link", "set", tun_name_, "up"});
    b_ = std::make_shared<Device>(adapter_b_, watched_b_, DeviceOptions{{}, nullptr, 1});
    ns_.In(host_b_, [&] { ASSERT_TRUE(b_->Up()); });

    const auto key_a = *keys::NewPrivateKey(), key_b = *keys::NewPrivateKey();
    ASSERT_TRUE(b_->IpcSet("private_key=" + key_b.Hex() + "\npublic_key=" +
                           key_a.Public().Hex() + "\nallowed_ip=10.72.0.1/32\n"));
    ASSERT_TRUE(a_->IpcSet("private_key=" + key_a.Hex() + "\npublic_key=" +
                           key_b.Public().Hex() + "\nallowed_ip=10.72.0.2/32\n" +
                           "endpoint=198.18.72.2:" + ConfigValue(*b_, "listen_port") +
                           "\npersistent_keepalive_interval=25\n"));
  }

  void TearDown() override {
    if (a_) a_->Close();
    if (b_) b_->Close();
  }

  // Sends a datagram of `payload` bytes from host a through the tunnel to b (an IP packet of
  // payload + 28 bytes).
  void SendThroughTunnel(size_t payload) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = htonl(0x0a480002);  // 10.72.0.2
    std::vector<uint8_t> data(payload, 0x5a);
    ASSERT_EQ(::sendto(sender_.Get(), data.data(), data.size(), 0,
                       reinterpret_cast<sockaddr*>(&to), sizeof to),
              ssize_t(payload));
  }

  // Sends until a datagram of `wire_size` bytes from a arrives at b, one send a second.
  bool SendUntilSeen(size_t payload, size_t wire_size) {
    for (int i = 0; i < 20; ++i) {
      const size_t mark = watched_b_->SeenCount();
      SendThroughTunnel(payload);
      if (watched_b_->AwaitSeen([&](const auto& d) { return d.size == wire_size; }, mark,
                                std::chrono::seconds(1))) {
        return true;
      }
    }
    return false;
  }

  TestNamespaces ns_;
  std::string host_a_, host_b_;
  const std::string tun_name_ = TunName();
  std::shared_ptr<Adapter> tun_;
  std::shared_ptr<Device> a_, b_;
  base::UniqueFd sender_;
  std::shared_ptr<MemAdapter> adapter_b_ = std::make_shared<MemAdapter>();
  std::shared_ptr<WatchedTransport> watched_b_ = std::make_shared<WatchedTransport>();
};

// A transport datagram: 16 bytes of header, the packet padded to a multiple of 16 but not past
// the MTU, and the 16-byte tag.
constexpr size_t WireSize(size_t packet, size_t mtu) {
  return 32 + std::max(packet, std::min((packet + 15) / 16 * 16, mtu));
}
constexpr size_t kInitiationSize = 148;

TEST_F(DeviceOnTun, DownClosesThePortUpReopensItAndHandshakesAgain) {
  ASSERT_TRUE(SendUntilSeen(100, WireSize(128, 1420)));
  const std::string port = ConfigValue(*a_, "listen_port");
  ASSERT_FALSE(port.empty());

  ns_.Ip(host_a_, {"link", "set", tun_name_, "down"});
  EXPECT_TRUE(Eventually([&] { return ConfigValue(*a_, "listen_port").empty(); }));

  const size_t mark = watched_b_->SeenCount();
  ns_.Ip(host_a_, {"link", "set", tun_name_, "up"});
  EXPECT_TRUE(Eventually([&] { return ConfigValue(*a_, "listen_port") == port; }));
  // The sessions went with the port: with its keepalive, a starts a handshake at once.
  EXPECT_TRUE(watched_b_->AwaitSeen([](const auto& d) { return d.size == kInitiationSize; }, mark));
  EXPECT_TRUE(SendUntilSeen(100, WireSize(128, 1420)));
}

TEST_F(DeviceOnTun, PadsUpToTheNewMtu) {
  // A 1290-byte packet is padded to 1296 under MTU 1420, but only to the MTU under 1291.
  ASSERT_TRUE(SendUntilSeen(1262, WireSize(1290, 1420)));
  ns_.Ip(host_a_, {"link", "set", tun_name_, "mtu", "1291"});
  EXPECT_TRUE(SendUntilSeen(1262, WireSize(1290, 1291)));
  static_assert(WireSize(1290, 1420) != WireSize(1290, 1291));
}

}  // namespace
}  // namespace tarn::wireguard
