/*
 * Checks the text functions against exact strings, so a change in line order or wording fails
 * here, and then Engine itself on a real device whose adapter moves no packets. KeyOf and P make
 * the keys and prefixes for the cases, and IdleAdapter records whether it was closed. The last
 * case makes a real TUN interface and is skipped where that is not possible.
 */
#include "internal/engine/engine.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "internal/wireguard/tun.h"
#include "internal/wireguard/udp_transport.h"

namespace tarn::engine {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Fills the whole key with one byte, so different bytes give different keys and only 0 gives the
// zero key.
keys::PublicKey KeyOf(uint8_t b) {
  keys::KeyBytes k{};
  k.fill(b);
  return keys::PublicKey(k);
}

net::Prefix P(const char* s) { return *net::ParsePrefix(s); }

TEST(PeersText, WritesPeersInOrderSkippingZeroKeys) {
  EXPECT_EQ(PeersText({}), "replace_peers=true\n");
  // The peers cover three rules: 1900 ms is cut to 1 s, the zero key drops peer 8 altogether, and
  // a zero keepalive becomes 25 s. Peer 9 also shows that a peer without prefixes still gets
  // replace_allowed_ips.
  std::vector<Peer> peers = {
      {7, KeyOf(0xab), {P("100.64.3.7/32"), P("0.0.0.0/0")}, milliseconds(1900)},
      {8, keys::PublicKey(), {P("100.64.3.8/32")}, seconds(5)},
      {9, KeyOf(0x01), {}, base::Duration::zero()},
  };
  EXPECT_EQ(PeersText(peers),
            "replace_peers=true\n"
            "public_key=" + KeyOf(0xab).Hex() +
            "\nendpoint=node:7\npersistent_keepalive_interval=1\nreplace_allowed_ips=true\n"
            "allowed_ip=100.64.3.7/32\nallowed_ip=0.0.0.0/0\n"
            "public_key=" + KeyOf(0x01).Hex() +
            "\nendpoint=node:9\npersistent_keepalive_interval=25\nreplace_allowed_ips=true\n");
}

TEST(UplinkText, PresharedKeyOnlyWhenGivenAndIPv6InBrackets) {
  auto v4 = *net::ParseAddrPort("198.51.100.7:51820");
  auto v6 = *net::ParseAddrPort("[2001:db8::7]:51820");
  const std::string key = KeyOf(0x11).Hex();
  EXPECT_EQ(UplinkText(KeyOf(0x11), "", v4, seconds(25), {P("0.0.0.0/0"), P("::/0")}),
            "replace_peers=true\npublic_key=" + key +
                "\nendpoint=198.51.100.7:51820\npersistent_keepalive_interval=25\n"
                "replace_allowed_ips=true\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\n");
  const std::string psk(64, 'c');
  EXPECT_EQ(UplinkText(KeyOf(0x11), psk, v6, base::Duration::zero(), {}),
            "replace_peers=true\npublic_key=" + key + "\npreshared_key=" + psk +
                "\nendpoint=[2001:db8::7]:51820\npersistent_keepalive_interval=25\n"
                "replace_allowed_ips=true\n");
}

TEST(ParseStatus, ReadsPeersAndIgnoresTheRest) {
  const std::string a = KeyOf(0x0a).Hex(), b = KeyOf(0x0b).Hex();
  std::string upper_b = b;
  for (char& c : upper_b) c = char(std::toupper(c));
  // Mixes what the parser must cope with: an endpoint before the first peer, a counter that is no
  // number, a line without an equals sign, an upper-case key, a key of three digits and a key that
  // comes twice.
  const std::string text =
      "private_key=" + std::string(64, '1') + "\nlisten_port=1\nendpoint=ignored\n"
      "public_key=" + a + "\nendpoint=node:3\nlast_handshake_time_sec=1700000000\n"
      "last_handshake_time_nsec=5\nrx_bytes=12\ntx_bytes=oops\nallowed_ip=1.2.3.4/32\nnoequals\n"
      "public_key=" + upper_b + "\nendpoint=1.2.3.4:5\nlast_handshake_time_sec=0\n"
      "public_key=abc\nrx_bytes=1\n"
      "public_key=" + a + "\ntx_bytes=99\n";
  auto st = ParseStatus(text);
  ASSERT_EQ(st.size(), 3u);  // a (the later entry wins), b, and the undecodable key as zero
  EXPECT_EQ(st[KeyOf(0x0a)].tx_bytes, 99u);
  // The first entry for this key had node:3; the endpoint is empty now because the later entry
  // replaces the whole record instead of merging into it.
  EXPECT_EQ(st[KeyOf(0x0a)].endpoint, "");
  EXPECT_EQ(st[KeyOf(0x0b)].endpoint, "1.2.3.4:5");
  EXPECT_TRUE(base::IsZero(st[KeyOf(0x0b)].last_handshake));
  EXPECT_EQ(st[keys::PublicKey()].rx_bytes, 1u);

  // Parsed alone, since above the second entry for the same key hides these values; tx_bytes is no
  // number and reads as 0.
  auto first = ParseStatus("public_key=" + a + "\nendpoint=node:3\nlast_handshake_time_sec=1700000000\n"
                           "rx_bytes=12\ntx_bytes=oops\n");
  const PeerStatus& p = first[KeyOf(0x0a)];
  EXPECT_EQ(p.endpoint, "node:3");
  EXPECT_EQ(p.last_handshake, base::Time(seconds(1700000000)));
  EXPECT_EQ(p.rx_bytes, 12u);
  EXPECT_EQ(p.tx_bytes, 0u);
}

TEST(DecodeHexKey, ExactlySixtyFourDigits) {
  EXPECT_TRUE(DecodeHexKey(std::string(64, 'F')));
  EXPECT_EQ(DecodeHexKey(std::string(62, 'a')).error().Text(), "bad hex key length");
  EXPECT_EQ(DecodeHexKey(std::string(66, 'a')).error().Text(), "bad hex key length");
  // The length is right here, so the failure comes from the decoder and not from the length check.
  EXPECT_FALSE(DecodeHexKey(std::string(63, 'a') + "g"));
}

TEST(DeviceLogger, LevelPrefixThenDateAndTimeOfTheClock) {
  std::vector<std::string> lines;
  base::FakeClock clock;
  auto quiet = DeviceLogger(false, [&](std::string_view l) { lines.emplace_back(l); }, clock);
  EXPECT_FALSE(quiet.verbose);
  // The line break must come out as a backslash and an n, or the message could pass for two log
  // lines.
  quiet.error("boom\nforged");
  auto loud = DeviceLogger(true, [&](std::string_view l) { lines.emplace_back(l); }, clock);
  loud.verbose("detail");
  ASSERT_EQ(lines.size(), 2u);
  const std::string stamp = base::LogTimestamp(clock.Now());
  EXPECT_EQ(lines[0], "ERROR: wg: " + stamp + "boom\\nforged");  // one line, whatever it holds
  EXPECT_EQ(lines[1], "DEBUG: wg: " + stamp + "detail");
  EXPECT_FALSE(DeviceLogger(true, nullptr, clock).error);  // no log function: no logging
}

// An adapter that needs no system, for engines that never move packets.
class IdleAdapter : public wireguard::Adapter {
 public:
  size_t BatchSize() override { return 1; }
  base::Result<void> Close() override {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  std::shared_ptr<wireguard::AdapterEvents> Events() override { return nullptr; }
  int File() override { return -1; }
  base::Result<int> MTU() override { return 1420; }
  base::Result<std::string> Name() override { return std::string("idle"); }
  // Blocks until Close and then reports the adapter closed, so a reading thread sleeps rather than
  // spins. The wait tests closed_, so a Close that came before the Read is not missed.
  base::Result<size_t> Read(std::span<const std::span<uint8_t>>, std::span<size_t>, size_t) override {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return closed_; });
    return base::Fail(base::Error(wireguard::ErrAdapterClosed));
  }
  base::Result<size_t> Write(std::span<const std::span<uint8_t>> b, size_t) override {
    return b.size();
  }
  bool closed() {
    std::lock_guard l(mu_);
    return closed_;
  }

 private:
  // Guards closed_, which Close may set from a different thread than the one waiting in Read.
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

TEST(Engine, ZeroKeyFailsBeforeAnyDevice) {
  auto adapter = std::make_shared<IdleAdapter>();
  auto e = Engine::New(keys::PrivateKey(), std::make_shared<wireguard::UdpTransport>(), adapter);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "engine: private key required");
  EXPECT_FALSE(adapter->closed());  // nothing was built, so nothing was closed
}

TEST(Engine, PeersAndUplinkRoundTripThroughTheDevice) {
  auto adapter = std::make_shared<IdleAdapter>();
  auto e = Engine::New(*keys::NewPrivateKey(), std::make_shared<wireguard::UdpTransport>(), adapter);
  ASSERT_TRUE(e);
  auto st = (*e)->Status();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->empty());

  ASSERT_TRUE((*e)->SetUplink(KeyOf(0x21), "", *net::ParseAddrPort("127.0.0.1:9"), seconds(25),
                              {P("0.0.0.0/0")}));
  st = (*e)->Status();
  ASSERT_TRUE(st);
  ASSERT_EQ(st->size(), 1u);
  EXPECT_EQ(st->at(KeyOf(0x21)).endpoint, "127.0.0.1:9");
  EXPECT_TRUE(base::IsZero(st->at(KeyOf(0x21)).last_handshake));

  // The plain UDP transport refuses node endpoints: the whole text is refused with its cause.
  auto r = (*e)->SetPeers({{3, KeyOf(0x22), {P("100.64.0.3/32")}, {}}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("engine: set peers: ")) << r.error().Text();

  // An empty list sends only replace_peers=true, which removes the uplink peer set above.
  ASSERT_TRUE((*e)->SetPeers({}));
  EXPECT_TRUE((*e)->Status()->empty());
  ASSERT_TRUE((*e)->Up());
  (*e)->Close();
  EXPECT_TRUE(adapter->closed());
}

TEST(NewSystemTUN, ZeroMtuMakesA1280ByteAdapter) {
  if (::geteuid() != 0) GTEST_SKIP() << "creating a TUN device needs root";
  // Blanks are not valid in a Linux interface name, so the adapter's name must differ from this
  // one. The process number, cut to four digits, makes clashes between runs unlikely and keeps the
  // name at 11 characters or fewer, within Linux's limit of 15.
  const std::string name = "t4 sys " + std::to_string(::getpid() % 10000);
  auto tun = NewSystemTUN(name, 0);
  // Even root may be refused, for example in a container without the TUN device.
  if (!tun) GTEST_SKIP() << "cannot create a TUN device: " << tun.error().Text();
  EXPECT_EQ(tun->name, wireguard::LinuxInterfaceName(name));
  EXPECT_EQ(tun->adapter->MTU().value_or(0), 1280);
  EXPECT_TRUE(tun->adapter->Close());
}

}  // namespace
}  // namespace tarn::engine
