/*
 * Compares the status, peer, exit, via and antivirus texts as whole strings, so a changed space,
 * dash or line break fails a test too. The records are dated from the fixed kNow and the fixture
 * fixes the time zone, because the expected texts hold both ages and local clock times. The exit
 * and via tests change one record and print it again per case, so fields set before their loops
 * hold for the whole table.
 */
#include "cmd/tarnex/status_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "cmd/tarnex/status_lines.h"
#include "cmd/tarnex/text_now_test.h"

namespace tarn::cli {
namespace {

using namespace std::chrono_literals;

class StatusText : public testing::Test {
 protected:
  // tzset has to follow setenv, since localtime_r need not read TZ again by itself; the expected
  // clock times would otherwise depend on the machine's zone.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

// A connected PC without relay, peers, error or update, so that a test adds just what it examines.
// It started one hour before kNow's 15:04, which is why the expected texts say up since 14:04.
client::Status Running() {
  client::Status st;
  st.version = "1.2.3";
  st.state = "connected";
  st.running = true;
  st.since = kNow - 1h;
  st.node.name = "office-pc";
  st.node.ip = "100.64.0.7";
  st.network = {.id = 1, .name = "Smith family", .cidr = "100.64.0.0/10"};
  st.interface_name = "tarn0";
  return st;
}

// The arguments decide the STATE and LAST HANDSHAKE cells; the rest is the same for the whole
// table. tx_bytes keeps its default and is expected as 0 B, while 1536 received bytes read 1.5 KB.
client::PeerStatus Peer(std::string name, bool online, bool connected, base::Time handshake) {
  client::PeerStatus p;
  p.node.name = std::move(name);
  p.node.ip = "100.64.0.9";
  p.node.os = "windows";
  p.node.online = online;
  p.connected = connected;
  p.last_handshake = handshake;
  p.path = "relay";
  p.rx_bytes = 1536;
  return p;
}

TEST_F(StatusText, RelayPublicAndEndpoints) {
  client::Status st = Running();
  st.relay_addr = "198.18.0.1:3478";
  st.public_addr = " ";
  EXPECT_EQ(StatusOverview(st, kNow),
            "NEXLOR Tarn 1.2.3 — connected — office-pc (100.64.0.7) on network \"Smith family\" "
            "[100.64.0.0/10]\n"
            "relay: 198.18.0.1:3478 (connecting)  public: -  endpoints: -  interface: tarn0  "
            "up since: 02 Jan 26 14:04 UTC\n");

  // The same record again, now with the optional parts filled in. The expected text also pins
  // their order: last error, internet address, update.
  st.relay_connected = true;
  st.public_addr = "203.0.113.5:41641";
  st.endpoints = {"192.168.1.4:41641", "203.0.113.5:41641"};
  st.last_error = "control server unreachable";
  st.internet_ip = "203.0.113.5";
  st.update.available = true;
  st.update.latest = "1.3.0";
  EXPECT_EQ(StatusOverview(st, kNow),
            "NEXLOR Tarn 1.2.3 — connected — office-pc (100.64.0.7) on network \"Smith family\" "
            "[100.64.0.0/10]\n"
            "relay: 198.18.0.1:3478 (connected)  public: 203.0.113.5:41641  endpoints: "
            "192.168.1.4:41641 203.0.113.5:41641  interface: tarn0  up since: 02 Jan 26 14:04 UTC\n"
            "last error: control server unreachable\n"
            "internet address: 203.0.113.5\n"
            "update: version 1.3.0 is available; run: tarnex update install\n");
}

TEST_F(StatusText, NetworkDownHasNoRelayOrPublicLine) {
  client::Status st = Running();
  st.state = "disconnected";
  st.running = false;
  // The address is set while running is false, and the expected text still has no relay line:
  // running decides that, not the address.
  st.relay_addr = "198.18.0.1:3478";
  EXPECT_EQ(StatusOverview(st, kNow),
            "NEXLOR Tarn 1.2.3 — disconnected — office-pc (100.64.0.7) on network \"Smith "
            "family\" [100.64.0.0/10]\n");
}

TEST_F(StatusText, PeerTable) {
  client::Status st = Running();
  EXPECT_EQ(PeerTable(st, kNow),
            "DEVICE  ADDRESS  OS  STATE  PATH  LAST HANDSHAKE  RX  TX\n"
            "(no other devices on this network yet)\n");
  // 83400 ms is 83.4 s, cut to 1m23s. An empty handshake time prints as a dash, and a peer that is
  // online but not connected reads "online".
  st.peers = {Peer("laptop", true, true, kNow - 83400ms), Peer("nas", true, false, {}),
              Peer("tv", false, false, {})};
  EXPECT_EQ(PeerTable(st, kNow),
            "DEVICE  ADDRESS     OS       STATE      PATH   LAST HANDSHAKE  RX      TX\n"
            "laptop  100.64.0.9  windows  connected  relay  1m23s ago       1.5 KB  0 B\n"
            "nas     100.64.0.9  windows  online     relay  -               1.5 KB  0 B\n"
            "tv      100.64.0.9  windows  offline    relay  -               1.5 KB  0 B\n");
}

TEST_F(StatusText, ExitLines) {
  client::Status st;
  EXPECT_EQ(ExitLine(st, kNow), "public server: off (normal internet connection)");
  client::ExitStatus e{.location = {.id = 3, .country_code = "DE", .city = "Frankfurt"},
                       .endpoint = "198.51.100.1:51820"};
  const std::string place = "public server: Frankfurt, Germany (id 3) — ";
  const struct {
    bool running, connected;
    std::string error, line;
  } cases[] = {
      {false, false, "", place + "waiting for the network to connect"},
      {true, false, "", place + "connecting via 198.51.100.1:51820"},
      {true, true, "", place + "connected via 198.51.100.1:51820, handshake 5s ago, rx 2.0 KB tx 0 B"},
      {true, true, "no reply", place + "not connected: no reply"},
  };
  // The optional gets a copy of e on each turn, so after the loop it still holds the last case
  // with its error. The check of the unknown country below relies on that.
  for (const auto& c : cases) {
    e.running = c.running;
    e.connected = c.connected;
    e.error = c.error;
    e.last_handshake = kNow - 5s;
    e.rx_bytes = 2048;
    st.exit = e;
    EXPECT_EQ(ExitLine(st, kNow), c.line);
  }
  st.exit->location.country_code = "QQ";  // an unknown code stays as it is
  EXPECT_EQ(ExitLine(st, kNow), "public server: Frankfurt, QQ (id 3) — not connected: no reply");
}

TEST_F(StatusText, ViaLines) {
  client::Status st;
  EXPECT_EQ(ViaLine(st, kNow), "network: this PC's own internet connection");
  // 65 s reads 1m5s and 1024 bytes read 1.0 KB; tx_bytes is left at its default, hence "uploaded 0
  // B" below.
  client::ViaStatus v{.since = kNow - 65s, .last_handshake = kNow - 3s, .rx_bytes = 1024};
  v.device.name = "home-pc";
  v.device.ip = "100.64.0.3";
  // The last case sets both flags and an error: the error wins, and the address drops out of the
  // line.
  const struct {
    bool active, connected;
    std::string error, line;
  } cases[] = {
      {false, false, "", "network: home-pc chosen — waiting for the network to connect"},
      {true, false, "", "network: using home-pc (100.64.0.3) — waiting for a handshake"},
      {true, true, "",
       "network: using home-pc (100.64.0.3) — connected for 1m5s, downloaded 1.0 KB, uploaded "
       "0 B, handshake 3s ago"},
      {true, true, "sharing is off", "network: home-pc — not in use: sharing is off"},
  };
  for (const auto& c : cases) {
    v.active = c.active;
    v.connected = c.connected;
    v.error = c.error;
    st.via = v;
    EXPECT_EQ(ViaLine(st, kNow), c.line);
  }
}

TEST_F(StatusText, Antivirus) {
  EXPECT_EQ(AVText({}), "antivirus: Tarn Antivirus works on Windows PCs\n");
  // Supported but with no report yet: a placeholder line stands in for the report, and the error
  // goes beneath it.
  EXPECT_EQ(AVText({.supported = true, .error = "no engine"}),
            "antivirus: reading Microsoft Defender…\n  error: no engine\n");

  client::AVView v{.supported = true, .automatic = true};
  // What is left out counts as well: real-time protection reads off, and the definitions and the
  // full scan, given no time, read never. The quick scan is 24 hours before kNow, hence 1 Jan 2026
  // 15:04.
  v.report = control::AVReport{.level = "risk",
                               .reasons = {"A threat is active."},
                               .engine = "Microsoft Defender",
                               .sig_version = "1.419.0.1",
                               .quick_scan = kNow - 24h};
  // Only the first threat is marked active, so ACTIVE follows its status and not the second one's.
  v.report->threats = {{.name = "EICAR", .severity = "Severe", .file = "/home/a/eicar.com",
                        .time = kNow, .status = "Detected", .active = true},
                       {.name = "Old", .severity = "Low", .file = "/tmp/x", .time = kNow,
                        .status = "Removed"}};
  v.running = client::AVAction{.name = "Full scan", .started = kNow};
  v.last = client::AVAction{.name = "Quick scan", .error = "the engine stopped"};
  EXPECT_EQ(AVText(v),
            "antivirus: risk (Microsoft Defender)\n"
            "  - A threat is active.\n"
            "real-time protection: off\n"
            "virus definitions: 1.419.0.1 never\n"
            "last quick scan: 1 Jan 2026 15:04 · last full scan: never\n"
            "running: Full scan since 15:04\n"
            "last action: Quick scan failed: the engine stopped\n"
            "threat: EICAR (Severe) /home/a/eicar.com · Detected, ACTIVE · 2 Jan 15:04\n"
            "threat: Old (Low) /tmp/x · Removed · 2 Jan 15:04\n"
            "automatic care: on\n");
}

}  // namespace
}  // namespace tarn::cli
