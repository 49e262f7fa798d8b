/*
 * Drives a device through its text interface: each test applies set texts with IpcSet and judges
 * the outcome by the error or by the text IpcGet returns. The fixture supplies a new device per
 * test on an in-memory adapter and transport. The early tests use random keys and look for single
 * lines, while the last one compares whole get texts for a table of changes, building the expected
 * text with Keys, PeerText and Text. Those helpers mirror IpcGet's output line for line, so a
 * change to its format has to be made in both places.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "internal/keys/keys.h"
#include "internal/wireguard/device.h"
#include "internal/wireguard/fakes_test.h"

namespace tarn::wireguard {
namespace {

class ConfigTest : public ::testing::Test {
 protected:
  // The network is a member with an initializer, so it exists before this runs and hands out its
  // pointer.
  void SetUp() override {
    device_ = std::make_shared<Device>(std::make_shared<testing::MemAdapter>(),
                                       std::make_shared<testing::MemTransport>(net_, "mem:x"),
                                       DeviceOptions{{}, nullptr, 1});
  }
  void TearDown() override { device_->Close(); }
  // A refused get yields a text no configuration produces, so a comparison with the wanted text
  // fails readably.
  std::string Get() { return device_->IpcGet().value_or("get failed"); }
  // A fresh public key on each call, as 64 hex digits, so peers in one test do not collide.
  static std::string Key() { return keys::NewPrivateKey()->Public().Hex(); }

  std::shared_ptr<testing::MemNetwork> net_ = std::make_shared<testing::MemNetwork>();
  std::shared_ptr<Device> device_;
};

TEST_F(ConfigTest, RefusalsAnswerWithTheirErrno) {
  const std::string peer = "public_key=" + Key() + "\n";
  // The bad values sit on different checks: "abcd" is too short for a key, while 64 times 'g' has
  // the right length but no hex digits. 65536 is one above what a 16-bit port holds, and 70000 is
  // too large for the keepalive in the same way. An allowed IP needs its prefix length, and at
  // most 32 for IPv4.
  struct Case {
    std::string text;
    int code;
  } cases[] = {
      {"no equals sign\n", EPROTO},
      {"unknown_key=1\n", EPROTO},
      {"private_key=abcd\n", EINVAL},
      {"private_key=" + std::string(64, 'g') + "\n", EINVAL},
      {"listen_port=65536\n", EINVAL},
      {"listen_port=-1\n", EINVAL},
      {"fwmark=x\n", EINVAL},
      {"replace_peers=yes\n", EINVAL},
      {"public_key=1234\n", EINVAL},
      {peer + "listen_port=1\n", EPROTO},  // device keys cannot follow a peer
      {peer + "endpoint=nowhere\n", EINVAL},
      {peer + "allowed_ip=10.0.0.0/33\n", EINVAL},
      {peer + "allowed_ip=10.0.0.1\n", EINVAL},
      {peer + "persistent_keepalive_interval=70000\n", EINVAL},
      {peer + "protocol_version=2\n", EINVAL},
      {peer + "remove=false\n", EINVAL},
      {peer + "bogus=1\n", EPROTO},
  };
  // All cases share one device. A case that starts with a peer line leaves that peer behind, which
  // does not matter because its key stays valid for the later ones.
  for (const auto& c : cases) {
    auto r = device_->IpcSet(c.text);
    // Has to stop the test on an unexpected success, since the next line reads the error.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(IpcErrnoOf(r.error()), c.code) << c.text;
  }
}

// Refusals end up in logs: an outside value is quoted only as a short prefix, and a key that
// must stay secret is not quoted at all.
TEST_F(ConfigTest, RefusalsQuoteValuesShortAndSecretsNever) {
  // Far beyond the 32 bytes that an error text quotes, so a value quoted whole breaks the length
  // bound below.
  const std::string huge(100000, '7');
  const std::string peer = "public_key=" + Key() + "\n";
  std::string secret;
  // Gives 64 digits, a full key. The cases spoil it in three ways: 63 digits, 64 with a 'g' at the
  // end, and 65.
  for (int i = 0; i < 8; ++i) secret += "deadbeef";
  struct Case {
    std::string text;
    std::string starts;
  } cases[] = {
      {huge + "\n", "wireguard: line without '=': 7777"},
      {huge + "=1\n", "wireguard: unknown device key \"7777"},
      {"listen_port=" + huge + "\n", "wireguard: invalid listen port \"7777"},
      {peer + "allowed_ip=10.0.0.0/8" + huge + "\n", "wireguard: invalid allowed IP \"10.0.0.0/8777"},
      {peer + "endpoint=" + huge + "\n", "wireguard: invalid endpoint \"7777"},
      {peer + huge + "=1\n", "wireguard: unknown peer key \"7777"},
      {"private_key=" + secret.substr(1) + "\n", "wireguard: invalid private key"},
      {"private_key=" + secret.substr(1) + "g\n", "wireguard: invalid private key"},
      {peer + "preshared_key=" + secret + "0\n", "wireguard: invalid preshared key"},
  };
  for (const auto& c : cases) {
    auto r = device_->IpcSet(c.text);
    ASSERT_FALSE(r) << c.starts;
    const std::string& text = r.error().Text();
    // The message is cut as well, so a failure here does not print the whole huge value.
    EXPECT_TRUE(text.starts_with(c.starts)) << text.substr(0, 200);
    // Room for the fixed words, a 32-byte quote with its cut mark, and the transport's own error
    // after a bad endpoint.
    EXPECT_LT(text.size(), 120u) << c.starts;
    // The pattern repeats every 8 digits, so even a 32-digit piece of the shifted key would
    // contain it whole.
    EXPECT_EQ(text.find("deadbeef"), std::string::npos) << text;
  }
}

TEST_F(ConfigTest, GetReflectsWhatWasSet) {
  auto priv = *keys::NewPrivateKey();
  const std::string pk = Key();
  const std::string psk(64, 'a');
  // The device keys have to come first: after a public_key line each line is read as a peer key,
  // and listen_port would be refused.
  ASSERT_TRUE(device_->IpcSet("private_key=" + priv.Hex() + "\nlisten_port=51820\nfwmark=7\n"
                              "public_key=" + pk + "\npreshared_key=" + psk +
                              "\nendpoint=mem:y\npersistent_keepalive_interval=25\n"
                              "allowed_ip=10.1.2.3/24\nallowed_ip=fd00::1/128\n"));
  EXPECT_EQ(Get(), "private_key=" + priv.Hex() + "\nlisten_port=51820\nfwmark=7\n" +
                       "public_key=" + pk + "\npreshared_key=" + psk +
                       "\nprotocol_version=1\nendpoint=mem:y\nlast_handshake_time_sec=0\n"
                       "last_handshake_time_nsec=0\ntx_bytes=0\nrx_bytes=0\n"
                       "persistent_keepalive_interval=25\nallowed_ip=10.1.2.0/24\n"
                       "allowed_ip=fd00::1/128\n");
}

TEST_F(ConfigTest, PeerSectionsReplaceUpdateAndRemove) {
  const std::string p1 = Key(), p2 = Key();
  // The peer comes into being with the first line that needs it, here allowed_ip.
  ASSERT_TRUE(device_->IpcSet("public_key=" + p1 + "\nallowed_ip=10.0.0.1/32\n"));
  // update_only leaves an unknown peer uncreated; replace_allowed_ips drops the old ones.
  ASSERT_TRUE(device_->IpcSet("public_key=" + p2 + "\nupdate_only=true\nallowed_ip=10.0.0.2/32\n"
                              "public_key=" + p1 + "\nreplace_allowed_ips=true\nallowed_ip=10.0.0.9/32\n"));
  std::string got = Get();
  EXPECT_EQ(got.find(p2), std::string::npos);
  EXPECT_NE(got.find("allowed_ip=10.0.0.9/32"), std::string::npos);
  EXPECT_EQ(got.find("allowed_ip=10.0.0.1/32"), std::string::npos);
  // The same prefix given to another peer moves to it.
  ASSERT_TRUE(device_->IpcSet("public_key=" + p2 + "\nallowed_ip=10.0.0.9/32\n"));
  got = Get();
  // Peers are listed in creation order, p1 before p2, so a prefix still owned by p1 would stand
  // ahead of p2's public_key line.
  EXPECT_GT(got.find("allowed_ip=10.0.0.9/32"), got.find("public_key=" + p2));
  ASSERT_TRUE(device_->IpcSet("public_key=" + p1 + "\nremove=true\n"));
  EXPECT_EQ(Get().find(p1), std::string::npos);
  // With no section after it, the replaced peers are not taken back, and the end of the set text
  // forgets them.
  ASSERT_TRUE(device_->IpcSet("replace_peers=true\n"));
  // Wholly empty, because this test set no device key either.
  EXPECT_EQ(Get(), "");
}

TEST_F(ConfigTest, OwnPublicKeyIsNeverAPeer) {
  auto priv = *keys::NewPrivateKey();
  const std::string other = Key();
  // The device has no private key yet, so this key is an ordinary peer for now.
  ASSERT_TRUE(device_->IpcSet("public_key=" + priv.Public().Hex() + "\nallowed_ip=10.0.0.1/32\n"
                              "public_key=" + other + "\n"));
  // Taking the private key whose public key is a peer removes that peer.
  ASSERT_TRUE(device_->IpcSet("private_key=" + priv.Hex() + "\n"));
  // Now the key is the device's own: the section is accepted and its lines are checked, but no
  // peer is made.
  ASSERT_TRUE(device_->IpcSet("public_key=" + priv.Public().Hex() + "\n"));
  std::string got = Get();
  EXPECT_EQ(got.find("public_key=" + priv.Public().Hex()), std::string::npos);
  // Changing the private key rekeys the other peers and keeps them.
  EXPECT_NE(got.find("public_key=" + other), std::string::npos);
}

TEST_F(ConfigTest, LinesBeforeAFailureStayApplied) {
  const std::string pk = Key();
  // Lines take effect one by one without a rollback, so the first prefix is in the table before
  // "bad" is parsed.
  auto r = device_->IpcSet("public_key=" + pk + "\nallowed_ip=10.0.0.1/32\nallowed_ip=bad\n");
  ASSERT_FALSE(r);
  EXPECT_NE(Get().find("allowed_ip=10.0.0.1/32"), std::string::npos);
}

// "<c>" in a text stands for the key of 64 digits c.
std::string Keys(std::string text) {
  // Each pass removes one '<', so the loop ends. "public_key=<3>" becomes public_key= and 64 times
  // 3; a digit that is not hex would give a key that IpcSet refuses.
  for (size_t at; (at = text.find('<')) != std::string::npos;) {
    text.replace(at, 3, std::string(64, text[at + 1]));
  }
  return text;
}

// One peer's block of the get text, for a peer without traffic.
struct PeerText {
  char key;
  // IpcGet writes a preshared_key line for each peer, set or not, so this needs a default.
  char psk = '0';
  std::string endpoint;
  int keepalive = 0;
  // In the order IpcGet lists them, not the order they were set: IPv4 first, then by address, then
  // shorter first.
  std::vector<std::string> ips;

  // Follows the line order of IpcGet's peer loop, with zeros for the handshake time and the byte
  // counters.
  std::string String() const {
    std::string out = Keys(fmt::format("public_key=<{}>\npreshared_key=<{}>\n", key, psk));
    out += "protocol_version=1\n";
    // IpcGet leaves this line out for a peer without an endpoint, but writes a keepalive of 0.
    if (!endpoint.empty()) out += "endpoint=" + endpoint + "\n";
    out += "last_handshake_time_sec=0\nlast_handshake_time_nsec=0\ntx_bytes=0\nrx_bytes=0\n";
    out += fmt::format("persistent_keepalive_interval={}\n", keepalive);
    for (const auto& ip : ips) out += "allowed_ip=" + ip + "\n";
    return out;
  }
};

// Takes the device lines and appends the peers in the order given, which is the order the get text
// must have.
std::string Text(std::string device, std::initializer_list<PeerText> peers) {
  for (const auto& p : peers) device += p.String();
  return device;
}

// The get text after a series of set texts, for the kinds of change a mesh applies. The
// engine and outside tools read this text, so its order and form must not drift when the
// tables behind it change.
TEST_F(ConfigTest, GetTextAfterConfigurationChanges) {
  struct Case {
    const char* name;
    // Applied in order to one device. The split matters: replace_peers acts on what earlier texts
    // built, and a peer it took out can be taken back only within the same text.
    std::vector<std::string> sets;
    std::string want;
  } cases[] = {
      {"peers in creation order; prefixes masked, IPv4 first, in address order, shorter first",
       {"public_key=<3>\nendpoint=mem:y\npersistent_keepalive_interval=25\n"
        "allowed_ip=fd00::/8\nallowed_ip=10.2.3.4/16\nallowed_ip=10.0.0.0/16\n"
        "allowed_ip=10.0.0.0/8\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\n",
        "public_key=<1>\nallowed_ip=10.9.9.9/32\n"},
       Text("", {{.key = '3', .endpoint = "mem:y", .keepalive = 25,
                  .ips = {"0.0.0.0/0", "10.0.0.0/8", "10.0.0.0/16", "10.2.0.0/16", "::/0",
                          "fd00::/8"}},
                 {.key = '1', .ips = {"10.9.9.9/32"}}})},
      {"replace_peers makes the new text's order",
       {"public_key=<1>\nallowed_ip=10.0.0.1/32\npublic_key=<2>\nallowed_ip=10.0.0.2/32\n",
        "replace_peers=true\npublic_key=<2>\nallowed_ip=10.0.0.2/32\n"
        "public_key=<1>\nallowed_ip=10.0.0.1/32\n"},
       Text("", {{.key = '2', .ips = {"10.0.0.2/32"}}, {.key = '1', .ips = {"10.0.0.1/32"}}})},
      {"a prefix belongs to the peer that took it last, once",
       {"public_key=<1>\nallowed_ip=10.0.0.0/24\nallowed_ip=10.0.0.0/24\nallowed_ip=10.0.1.0/24\n"
        "public_key=<2>\nallowed_ip=10.0.0.0/24\n"},
       Text("", {{.key = '1', .ips = {"10.0.1.0/24"}}, {.key = '2', .ips = {"10.0.0.0/24"}}})},
      {"replace_allowed_ips touches one peer",
       {"public_key=<1>\nallowed_ip=10.0.0.1/32\npublic_key=<2>\nallowed_ip=10.0.0.2/32\n",
        "public_key=<1>\nreplace_allowed_ips=true\nallowed_ip=fd00::1/128\n"},
       Text("", {{.key = '1', .ips = {"fd00::1/128"}}, {.key = '2', .ips = {"10.0.0.2/32"}}})},
      {"a removed peer comes back last, without its old prefixes",
       {"public_key=<1>\nallowed_ip=10.0.0.1/32\npublic_key=<2>\npublic_key=<3>\n",
        "public_key=<1>\nremove=true\npublic_key=<1>\nallowed_ip=10.0.0.9/32\n"},
       Text("", {{.key = '2'}, {.key = '3'}, {.key = '1', .ips = {"10.0.0.9/32"}}})},
      {"update_only changes known peers and makes none",
       {"public_key=<1>\n",
        "public_key=<2>\nupdate_only=true\nallowed_ip=10.0.0.2/32\n"
        "public_key=<1>\nupdate_only=true\nallowed_ip=10.0.0.1/32\n"},
       Text("", {{.key = '1', .ips = {"10.0.0.1/32"}}})},
      {"removing a peer keeps the prefixes around and inside its own",
       {"public_key=<1>\nallowed_ip=10.0.0.0/8\nallowed_ip=10.1.0.0/16\n"
        "public_key=<2>\nallowed_ip=10.1.2.0/24\nallowed_ip=10.0.0.0/9\nallowed_ip=10.1.0.0/17\n"
        "public_key=<3>\nallowed_ip=10.1.2.3/32\nallowed_ip=10.1.2.128/25\n",
        "public_key=<2>\nremove=true\n"},
       Text("", {{.key = '1', .ips = {"10.0.0.0/8", "10.1.0.0/16"}},
                 {.key = '3', .ips = {"10.1.2.3/32", "10.1.2.128/25"}}})},
      {"endpoint, keepalive and preshared key follow the last set",
       {"public_key=<1>\nendpoint=mem:a\npersistent_keepalive_interval=5\n",
        "public_key=<1>\nendpoint=mem:b\npersistent_keepalive_interval=0\npreshared_key=<e>\n"},
       Text("", {{.key = '1', .psk = 'e', .endpoint = "mem:b"}})},
      {"device keys come before the peers",
       {"public_key=<1>\n", "listen_port=51820\nfwmark=3\n"},
       Text("listen_port=51820\nfwmark=3\n", {{.key = '1'}})},
      {"a peer named again after replace_peers has only what the new text sets",
       {"public_key=<1>\npreshared_key=<e>\nendpoint=mem:a\npersistent_keepalive_interval=5\n"
        "allowed_ip=10.0.0.1/32\npublic_key=<2>\nallowed_ip=10.0.0.2/32\n",
        "replace_peers=true\npublic_key=<1>\nallowed_ip=10.0.0.9/32\n"},
       Text("", {{.key = '1', .ips = {"10.0.0.9/32"}}})},
      {"update_only and remove after replace_peers bring no replaced peer back",
       {"public_key=<1>\npublic_key=<2>\npublic_key=<3>\n",
        "replace_peers=true\npublic_key=<1>\nupdate_only=true\nallowed_ip=10.0.0.1/32\n"
        "public_key=<2>\nremove=true\npublic_key=<3>\n"},
       Text("", {{.key = '3'}})},
      {"replace_peers alone leaves nothing",
       {"public_key=<1>\nallowed_ip=10.0.0.1/32\npublic_key=<2>\n", "replace_peers=true\n"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A device for each case, since the wanted text describes everything the device holds and
    // leftovers would show up in it.
    Device device(std::make_shared<testing::MemAdapter>(),
                  std::make_shared<testing::MemTransport>(net_, "mem:x"),
                  DeviceOptions{{}, nullptr, 1});
    // A refused set ends the whole test, because the get text would then describe a half-applied
    // change.
    for (const auto& set : c.sets) ASSERT_TRUE(device.IpcSet(Keys(set))) << set;
    // Does not stop the loop, so one run reports each case whose text differs, under its name.
    EXPECT_EQ(device.IpcGet().value_or("get failed"), c.want);
    // Closed before the next pass builds another device with the same address on the shared
    // network.
    device.Close();
  }
}

}  // namespace
}  // namespace tarn::wireguard
