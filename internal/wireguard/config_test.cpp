#include <gtest/gtest.h>

#include <cerrno>

#include "internal/keys/keys.h"
#include "internal/wireguard/device.h"
#include "internal/wireguard/fakes_test.h"

namespace tarn::wireguard {
namespace {

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device_ = std::make_shared<Device>(std::make_shared<testing::MemAdapter>(),
                                       std::make_shared<testing::MemTransport>(net_, "mem:x"),
                                       DeviceOptions{{}, nullptr, 1});
  }
  void TearDown() override { device_->Close(); }
  std::string Get() { return device_->IpcGet().value_or("get failed"); }
  static std::string Key() { return keys::NewPrivateKey()->Public().Hex(); }

  std::shared_ptr<testing::MemNetwork> net_ = std::make_shared<testing::MemNetwork>();
  std::shared_ptr<Device> device_;
};

TEST_F(ConfigTest, RefusalsAnswerWithTheirErrno) {
  const std::string peer = "public_key=" + Key() + "\n";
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
  for (const auto& c : cases) {
    auto r = device_->IpcSet(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(IpcErrnoOf(r.error()), c.code) << c.text;
  }
}

TEST_F(ConfigTest, GetReflectsWhatWasSet) {
  auto priv = *keys::NewPrivateKey();
  const std::string pk = Key();
  const std::string psk(64, 'a');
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
  EXPECT_GT(got.find("allowed_ip=10.0.0.9/32"), got.find("public_key=" + p2));
  ASSERT_TRUE(device_->IpcSet("public_key=" + p1 + "\nremove=true\n"));
  EXPECT_EQ(Get().find(p1), std::string::npos);
  ASSERT_TRUE(device_->IpcSet("replace_peers=true\n"));
  EXPECT_EQ(Get(), "");
}

TEST_F(ConfigTest, OwnPublicKeyIsNeverAPeer) {
  auto priv = *keys::NewPrivateKey();
  const std::string other = Key();
  ASSERT_TRUE(device_->IpcSet("public_key=" + priv.Public().Hex() + "\nallowed_ip=10.0.0.1/32\n"
                              "public_key=" + other + "\n"));
  // Taking the private key whose public key is a peer removes that peer.
  ASSERT_TRUE(device_->IpcSet("private_key=" + priv.Hex() + "\n"));
  ASSERT_TRUE(device_->IpcSet("public_key=" + priv.Public().Hex() + "\n"));
  std::string got = Get();
  EXPECT_EQ(got.find("public_key=" + priv.Public().Hex()), std::string::npos);
  EXPECT_NE(got.find("public_key=" + other), std::string::npos);
}

TEST_F(ConfigTest, LinesBeforeAFailureStayApplied) {
  const std::string pk = Key();
  auto r = device_->IpcSet("public_key=" + pk + "\nallowed_ip=10.0.0.1/32\nallowed_ip=bad\n");
  ASSERT_FALSE(r);
  EXPECT_NE(Get().find("allowed_ip=10.0.0.1/32"), std::string::npos);
}

}  // namespace
}  // namespace tarn::wireguard
