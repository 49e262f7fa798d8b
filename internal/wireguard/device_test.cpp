#include "internal/wireguard/device.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "internal/base/encoding.h"
#include "internal/keys/keys.h"
#include "internal/wireguard/fakes_test.h"
#include "internal/wireguard/messages.h"

namespace tarn::wireguard {
namespace {

using testing::Ipv4Packet;
using testing::MemAdapter;
using testing::MemNetwork;
using testing::MemTransport;

struct Node {
  keys::PrivateKey key;
  std::shared_ptr<MemAdapter> adapter;
  std::shared_ptr<MemTransport> transport;
  std::shared_ptr<Device> device;
};

class DeviceTest : public ::testing::Test {
 protected:
  Node Make(const std::string& name, keys::PrivateKey key = *keys::NewPrivateKey()) {
    Node n;
    n.key = key;
    n.adapter = std::make_shared<MemAdapter>();
    n.transport = std::make_shared<MemTransport>(net_, name);
    DeviceOptions opts{{}, nullptr, 2};
    if (getenv("WG_TEST_VERBOSE")) {
      opts.logger.verbose = [name](std::string_view l) { fprintf(stderr, "%s: %.*s\n", name.c_str(), int(l.size()), l.data()); };
    }
    n.device = std::make_shared<Device>(n.adapter, n.transport, opts);
    EXPECT_TRUE(n.device->IpcSet("private_key=" + key.Hex() + "\n"));
    EXPECT_TRUE(n.device->Up());
    return n;
  }
  static void Link(Node& from, const Node& to, const std::string& allowed,
                   const std::string& endpoint) {
    std::string text = "public_key=" + to.key.Public().Hex() + "\nallowed_ip=" + allowed + "\n";
    if (!endpoint.empty()) text += "endpoint=" + endpoint + "\n";
    ASSERT_TRUE(from.device->IpcSet(text));
  }
  // Node a is 10.0.0.1, b is 10.0.0.2; a knows b's endpoint, b learns a's from the handshake.
  void SetUp() override {
    a_ = Make("mem:a");
    b_ = Make("mem:b");
    Link(a_, b_, "10.0.0.2/32", "mem:b");
    Link(b_, a_, "10.0.0.1/32", "");
  }
  void TearDown() override {
    a_.device->Close();
    b_.device->Close();
  }
  static std::string GetValue(Device& d, const std::string& key) {
    auto text = d.IpcGet();
    if (!text) return "";
    size_t at = text->find("\n" + key + "=");
    if (at == std::string::npos) return "";
    at += key.size() + 2;
    return text->substr(at, text->find('\n', at) - at);
  }

  std::shared_ptr<MemNetwork> net_ = std::make_shared<MemNetwork>();
  Node a_, b_;
};

TEST_F(DeviceTest, PacketsCrossBothWaysAfterHandshake) {
  auto ping = Ipv4Packet({10, 0, 0, 1}, {10, 0, 0, 2}, "ping");
  a_.adapter->Inject(ping);
  EXPECT_EQ(b_.adapter->Await(), ping);
  // b learned a's endpoint from the handshake and answers on the same session.
  auto pong = Ipv4Packet({10, 0, 0, 2}, {10, 0, 0, 1}, "pong");
  b_.adapter->Inject(pong);
  EXPECT_EQ(a_.adapter->Await(), pong);
  EXPECT_EQ(GetValue(*b_.device, "endpoint"), "mem:a");
  EXPECT_NE(GetValue(*a_.device, "last_handshake_time_sec"), "0");
  EXPECT_NE(GetValue(*b_.device, "rx_bytes"), "0");
}

TEST_F(DeviceTest, PacketFromOutsideThePeersAllowedIPsIsDropped) {
  ASSERT_TRUE(a_.device->IpcSet("public_key=" + b_.key.Public().Hex() +
                                "\nallowed_ip=10.0.0.0/24\n"));
  a_.adapter->Inject(Ipv4Packet({10, 0, 0, 99}, {10, 0, 0, 2}, "spoofed"));
  auto good = Ipv4Packet({10, 0, 0, 1}, {10, 0, 0, 2}, "genuine");
  a_.adapter->Inject(good);
  EXPECT_EQ(b_.adapter->Await(), good);
  EXPECT_TRUE(b_.adapter->Await(std::chrono::milliseconds(200)).empty());
}

TEST_F(DeviceTest, ReplayedDatagramIsWrittenOnce) {
  auto p = Ipv4Packet({10, 0, 0, 1}, {10, 0, 0, 2}, "once");
  a_.adapter->Inject(p);
  ASSERT_EQ(b_.adapter->Await(), p);
  std::vector<uint8_t> data;
  for (auto& d : a_.transport->TakeSent()) {
    if (LoadLE32(d.data()) == kMessageTransport && d.size() > kMinTransportSize) data = d;
  }
  ASSERT_FALSE(data.empty());
  net_->Route("mem:a", "mem:b", data);
  net_->Route("mem:a", "mem:b", data);
  EXPECT_TRUE(b_.adapter->Await(std::chrono::milliseconds(300)).empty());
}

TEST_F(DeviceTest, PeerRoamsToTheAddressItSendsFrom) {
  a_.adapter->Inject(Ipv4Packet({10, 0, 0, 1}, {10, 0, 0, 2}, "first"));
  ASSERT_FALSE(b_.adapter->Await().empty());
  a_.transport->Rename("mem:a-moved");
  a_.adapter->Inject(Ipv4Packet({10, 0, 0, 1}, {10, 0, 0, 2}, "second"));
  ASSERT_FALSE(b_.adapter->Await().empty());
  EXPECT_EQ(GetValue(*b_.device, "endpoint"), "mem:a-moved");
  auto back = Ipv4Packet({10, 0, 0, 2}, {10, 0, 0, 1}, "back");
  b_.adapter->Inject(back);
  EXPECT_EQ(a_.adapter->Await(), back);
}

// Replacing the peer list with one that names a peer again keeps that peer's session and
// counters: a map change elsewhere in the mesh costs it no new handshake.
TEST_F(DeviceTest, ReplacedPeerNamedAgainKeepsItsSession) {
  auto initiations = [this] {
    int n = 0;
    for (auto& d : a_.transport->TakeSent()) n += LoadLE32(d.data()) == kMessageInitiation;
    return n;
  };
  a_.adapter->Inject(Ipv4Packet({10, 0, 0, 1}, {10, 0, 0, 2}, "before"));
  ASSERT_FALSE(b_.adapter->Await().empty());
  ASSERT_EQ(initiations(), 1);
  const std::string handshake = GetValue(*a_.device, "last_handshake_time_sec");
  ASSERT_TRUE(a_.device->IpcSet("replace_peers=true\npublic_key=" + b_.key.Public().Hex() +
                                "\nendpoint=mem:b\nreplace_allowed_ips=true\n"
                                "allowed_ip=10.0.0.2/32\n"));
  auto after = Ipv4Packet({10, 0, 0, 1}, {10, 0, 0, 2}, "after");
  a_.adapter->Inject(after);
  EXPECT_EQ(b_.adapter->Await(), after);
  EXPECT_EQ(initiations(), 0);
  EXPECT_EQ(GetValue(*a_.device, "last_handshake_time_sec"), handshake);
  EXPECT_NE(GetValue(*a_.device, "tx_bytes"), "0");
}

// A new private key on a device whose peers already handshook: their sessions end and the
// next handshake uses the new key (the DH cached for the old one is not used again).
TEST_F(DeviceTest, NewPrivateKeyHandshakesWithTheNewKey) {
  a_.adapter->Inject(Ipv4Packet({10, 0, 0, 1}, {10, 0, 0, 2}, "old key"));
  ASSERT_FALSE(b_.adapter->Await().empty());
  const keys::PrivateKey fresh = *keys::NewPrivateKey();
  ASSERT_TRUE(a_.device->IpcSet("private_key=" + fresh.Hex() + "\n"));
  ASSERT_TRUE(b_.device->IpcSet("public_key=" + a_.key.Public().Hex() + "\nremove=true\n"));
  a_.key = fresh;
  Link(b_, a_, "10.0.0.1/32", "");
  auto p = Ipv4Packet({10, 0, 0, 1}, {10, 0, 0, 2}, "new key");
  a_.adapter->Inject(p);
  EXPECT_EQ(b_.adapter->Await(), p);
}

// Peers that never answer wait for their handshakes without holding the buffers that every
// peer's packets need: with more of them than the device has buffers, each still sends its
// first initiation at once, and another peer's traffic keeps flowing.
TEST_F(DeviceTest, EverySilentPeerWithAKeepaliveAsksForAHandshakeAtOnce) {
  constexpr int kSilent = 2500;
  std::string text;
  for (int i = 0; i < kSilent; ++i) {
    Key k;
    k.fill(0x5a);
    k[0] = static_cast<uint8_t>(i);
    k[1] = static_cast<uint8_t>(i >> 8);
    text += fmt::format("public_key={}\nendpoint=mem:silent{}\npersistent_keepalive_interval=25\n"
                        "allowed_ip=10.1.{}.{}/32\n",
                        base::HexEncode(k), i, i >> 8, i & 0xff);
  }
  ASSERT_TRUE(a_.device->IpcSet(text));
  auto p = Ipv4Packet({10, 0, 0, 1}, {10, 0, 0, 2}, "still flowing");
  a_.adapter->Inject(p);
  EXPECT_EQ(b_.adapter->Await(), p);
  // Every peer has sent something (its initiation) once none reports tx_bytes=0.
  auto silent_left = [this] {
    auto get = a_.device->IpcGet();
    if (!get) return -1;
    int n = 0;
    for (size_t at = 0; (at = get->find("\ntx_bytes=0\n", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  int left = silent_left();
  for (int round = 0; round < 1000 && left != 0; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    left = silent_left();
  }
  EXPECT_EQ(left, 0);
}

TEST_F(DeviceTest, RestartedPeerHandshakesAgain) {
  a_.adapter->Inject(Ipv4Packet({10, 0, 0, 1}, {10, 0, 0, 2}, "before"));
  ASSERT_FALSE(b_.adapter->Await().empty());
  a_.device->Close();
  // Timestamps have a resolution of about 17 ms; a restart within one counts as a replay.
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  a_ = Make("mem:a", a_.key);
  Link(a_, b_, "10.0.0.2/32", "mem:b");
  auto after = Ipv4Packet({10, 0, 0, 1}, {10, 0, 0, 2}, "after");
  a_.adapter->Inject(after);
  EXPECT_EQ(b_.adapter->Await(), after);
}

TEST_F(DeviceTest, ResponderStartsTheHandshakeWhenItSendsFirst) {
  Link(b_, a_, "10.0.0.1/32", "mem:a");
  auto p = Ipv4Packet({10, 0, 0, 2}, {10, 0, 0, 1}, "from b");
  b_.adapter->Inject(p);
  EXPECT_EQ(a_.adapter->Await(), p);
}

TEST_F(DeviceTest, PeerWithoutEndpointSendsNothing) {
  Node c = Make("mem:c");
  Link(c, a_, "10.0.0.1/32", "");
  c.adapter->Inject(Ipv4Packet({10, 0, 0, 3}, {10, 0, 0, 1}, "x"));
  EXPECT_TRUE(a_.adapter->Await(std::chrono::milliseconds(200)).empty());
  EXPECT_EQ(c.transport->Sent(), 0u);
  c.device->Close();
}

}  // namespace
}  // namespace tarn::wireguard
