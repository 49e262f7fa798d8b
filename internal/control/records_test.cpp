// Golden JSON of every control protocol record, both ways: each record encodes to exactly its
// golden text (key order and omissions included), and the golden text decodes back to the
// record.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>

#include "internal/base/json.h"
#include "internal/control/antivirus.h"
#include "internal/control/backup.h"
#include "internal/control/exit.h"
#include "internal/control/messages.h"
#include "internal/control/update_manifest.h"

namespace tarn::control {
namespace {

namespace json = base::json;

// Times are written in the machine's zone; the goldens are in UTC.
const bool kUtc = [] {
  // The initializer runs for its side effect, before main and so before a test formats a time.
  // tzset makes the C library read the new TZ; on a PC two hours ahead of UTC, a time that should
  // end in "10:20:30.5Z" would otherwise be written with that zone's hour and offset, and the
  // goldens would not match.
  setenv("TZ", "UTC", 1);
  tzset();
  return true;
}();

// Dereferences the parse result without a check, so pass only literals that are known to parse.
base::Time At(std::string_view text) { return *base::ParseTime(text); }

// Goldens() splices this text between JSON quotes as it stands, so it must not contain a character
// that JSON escapes. kFullNodeJson spells the same key out by hand; change both together.
const std::string kKey = "q83vASNFZ4mrze8BI0VniavN7wEjRWeJq83vASNFZ4k=";

// One row of the table. The two functions hide the record's type, so that records of unrelated
// types fit in one vector and a single loop can check them.
struct Golden {
  std::string name;
  // Encodes the row's own copy of the record; takes no argument because the closure holds that
  // copy.
  std::function<std::string()> encode;
  // Decodes a text as the row's record type and encodes the result again. Comparing texts this way
  // needs no operator== on the records.
  std::function<base::Result<std::string>(std::string_view)> reencode;
  std::string json;
};

// Builds a row from a record and its expected text. T is deduced from the value, so the type
// written at the call also selects the decoder: a row given Node{} decodes its golden as a Node.
template <class T>
Golden Case(std::string name, T value, std::string golden) {
  // The first closure copies the value and can outlive this call. The second captures nothing,
  // since all it needs is T.
  return Golden{
      std::move(name),
      [value] { return json::Encode(value); },
      [](std::string_view text) -> base::Result<std::string> {
        // A decoding failure is handed back rather than asserted here, so that the test can print
        // the error under the name of the row.
        auto back = json::Decode<T>(text);
        if (!back) return base::Fail(back.error());
        return json::Encode(*back);
      },
      std::move(golden),
  };
}

// A node with the optional parts filled in: endpoints, tarn_id and services appear in JSON only
// when they are not empty. The half second in last_seen also checks that fractions survive, as
// "30.5" and not "30.500000000". Session, RegisterResponse and MapResponse embed this same node,
// so a change here must be matched in kFullNodeJson and reaches their goldens through it.
Node FullNode() {
  // Designated initializers must follow the order in which the fields are declared; moving a field
  // in the record means moving it here too.
  return Node{.id = 7,
              .name = "pc1",
              .ip = "100.64.0.7",
              .public_key = kKey,
              .os = "windows",
              .online = true,
              .last_seen = At("2025-03-01T10:20:30.5Z"),
              .exit_node = true,
              .backup_store = true,
              .share_net = true,
              .remote = true,
              .endpoints = {"192.0.2.1:41641"},
              .tarn_id = "123456789",
              .services = {{.name = "Web",
                            .port = 8080,
                            .scheme = "http",
                            .host = "192.168.1.50",
                            .target_port = 80}}};
}

// Adjacent raw literals join into one text without line breaks or blanks, which matters because
// the comparison is byte for byte. Each piece therefore has to carry its own comma.
constexpr std::string_view kFullNodeJson =
    R"({"id":7,"name":"pc1","ip":"100.64.0.7",)"
    R"("public_key":"q83vASNFZ4mrze8BI0VniavN7wEjRWeJq83vASNFZ4k=",)"
    R"("os":"windows","online":true,"last_seen":"2025-03-01T10:20:30.5Z","exit_node":true,)"
    R"("backup_store":true,"share_net":true,"remote":true,"endpoints":["192.0.2.1:41641"],)"
    R"("tarn_id":"123456789","services":[{"name":"Web","port":8080,"scheme":"http",)"
    R"("host":"192.168.1.50","target_port":80}]})";

// What a node with nothing set looks like on the wire. Plain fields are still written, false and 0
// included, and the unset last_seen appears as the first day of year 1. Empty endpoints, tarn_id
// and services vanish instead of becoming null, "" or [].
constexpr std::string_view kEmptyNodeJson =
    R"({"id":0,"name":"","ip":"","public_key":"","os":"","online":false,)"
    R"("last_seen":"0001-01-01T00:00:00Z","exit_node":false,"backup_store":false,)"
    R"("share_net":false,"remote":false})";

// A report with each of its lists filled and its three optional times set, used both alone and
// inside the full MapRequest. real_time is deliberately left false, because that key has to be
// written even then: a reader must be able to tell "off" from a key that is absent.
AVReport FullAVReport() {
  return AVReport{
      .level = "attention",
      .reasons = {"Real-time protection is off."},
      .engine = "Microsoft Defender",
      .real_time = false,
      .sig_version = "1.403.1",
      .sig_updated = At("2025-03-01T08:00:00Z"),
      .quick_scan = At("2025-02-28T08:00:00Z"),
      .full_scan = At("2025-02-01T08:00:00Z"),
      .running = "quick",
      .active = 1,
      .threats = {{.id = "2147519003",
                   .name = "EICAR",
                   .severity = "Severe",
                   .file = "C:\\t\\eicar.com",
                   .time = At("2025-03-01T09:00:00Z"),
                   .status = "Active",
                   .active = true}},
      .checked = At("2025-03-01T10:00:00Z"),
      .checks = {{.key = "rtp",
                  .name = "Real-time",
                  .state = "warn",
                  .value = "Off",
                  .note = "Switch it on"}},
      .can = {"quick", "full"},
  };
}

// Builds the table on each call, so the times in it are made while a test runs, after TZ is set.
// Texts of nested records are written once and spliced into the larger goldens. A change to the
// wire form of Node thus needs an edit in the two node texts, not in every message that carries a
// node.
std::vector<Golden> Goldens() {
  // Copied into std::string because the goldens below are joined with +, which a string_view does
  // not offer together with a string.
  const std::string full_node(kFullNodeJson);
  const std::string empty_node(kEmptyNodeJson);
  const std::string network = R"({"id":3,"name":"Office","cidr":"100.64.0.0/10"})";
  const std::string relay =
      R"({"addr":"relay.example:3478","token":"00112233445566778899aabbccddeeff"})";
  // Must stay in step with the text in network. The pair is used alone and again inside
  // RegisterResponse and MapResponse.
  const Network net{.id = 3, .name = "Office", .cidr = "100.64.0.0/10"};
  const Relay rel{.addr = "relay.example:3478", .token = "00112233445566778899aabbccddeeff"};
  // The peer is a whole node, not an id, so the golden below is built around full_node. viewer and
  // guest are both true to show that each has its own key.
  const Session session{.id = 11,
                        .peer = FullNode(),
                        .viewer = true,
                        .guest = true,
                        .until = At("2025-03-01T10:22:30Z"),
                        .who = "helper@example.com"};
  // The raw pieces open and close around the spliced node: the first ends after "peer": and the
  // second starts with the comma that follows the node's closing brace.
  const std::string session_json =
      R"({"id":11,"peer":)" + full_node +
      R"(,"viewer":true,"guest":true,"until":"2025-03-01T10:22:30Z","who":"helper@example.com"})";
  // Every field has a value that differs from its default, so that a key which is lost on the way
  // shows up in the comparison. ok and error are set together: the record does not treat them as
  // exclusive, and both must be carried.
  const BackupReport backup{.target = 9,
                            .local = "D:\\Backups",
                            .time = At("2025-03-01T07:00:00Z"),
                            .ok = true,
                            .error = "1 file skipped",
                            .files = 120,
                            .bytes = 4096,
                            .checked = true,
                            .alert = "ransomware",
                            .alert_since = At("2025-03-01T07:05:00Z"),
                            .alert_reasons = {"Many files were scrambled."},
                            .lock_days = 14};
  // In a raw literal a backslash is an ordinary character, so the two in D:\\Backups are the JSON
  // escape for the single one in the path. The ordinary literal in the record above also needs
  // two, but for C++.
  const std::string backup_json =
      R"({"target":9,"local":"D:\\Backups","time":"2025-03-01T07:00:00Z","ok":true,)"
      R"("error":"1 file skipped","files":120,"bytes":4096,"checked":true,"alert":"ransomware",)"
      R"("alert_since":"2025-03-01T07:05:00Z","alert_reasons":["Many files were scrambled."],)"
      R"("lock_days":14})";
  // The path of the threat is a useful trap: it holds a backslash followed by t, and the JSON must
  // show two backslashes and a t. A missing escape would read back as a tab.
  const std::string av_json =
      R"({"level":"attention","reasons":["Real-time protection is off."],)"
      R"("engine":"Microsoft Defender","real_time":false,"sig_version":"1.403.1",)"
      R"("sig_updated":"2025-03-01T08:00:00Z","quick_scan":"2025-02-28T08:00:00Z",)"
      R"("full_scan":"2025-02-01T08:00:00Z","running":"quick","active":1,)"
      R"("threats":[{"id":"2147519003","name":"EICAR","severity":"Severe",)"
      R"("file":"C:\\t\\eicar.com","time":"2025-03-01T09:00:00Z","status":"Active",)"
      R"("active":true}],)"
      R"("checked":"2025-03-01T10:00:00Z","checks":[{"key":"rtp","name":"Real-time",)"
      R"("state":"warn","value":"Off","note":"Switch it on"}],"can":["quick","full"]})";
  // Sets mtu, preshared_key and keepalive, which are left out of the JSON when unset; the
  // ExitConfigEmpty row shows the record without them. The address lists behave differently and
  // become null when empty.
  const ExitConfig exit_config{.exit = {.id = 4, .country_code = "DE", .city = "Frankfurt"},
                               .private_key = kKey,
                               .addresses = {"10.2.0.2/32"},
                               .dns = {"10.2.0.1"},
                               .mtu = 1380,
                               .peer_public_key = kKey,
                               .preshared_key = kKey,
                               .endpoint = "203.0.113.5:51820",
                               .allowed_ips = {"0.0.0.0/0"},
                               .keepalive = 21};
  // Used twice: as a golden of its own and as the "windows" part of the manifest, whose other
  // packages are unset and must not appear.
  const std::string update_file =
      R"({"file":"NexlorTarn-Setup.exe","url":"https://x.example/d/s.exe",)"
      R"("sha256":"ab01","size":1024})";
  const UpdateFile file{.file = "NexlorTarn-Setup.exe",
                        .url = "https://x.example/d/s.exe",
                        .sha256 = "ab01",
                        .size = 1024};

  // The rows fix how each field behaves when it is unset, and there are three ways. Some keys are
  // always written (id 0 in an empty node), some are left out (LogoutRequest{} gives {}), and some
  // lists become null (ExitList{} gives {"exits":null}). Endpoints of MapRequest keep unset and
  // empty apart: unset gives null, an empty list gives [], and decoding must preserve that
  // difference, because each text has to come back unchanged.
  return {
      Case("Node", FullNode(), full_node),
      Case("NodeEmpty", Node{}, empty_node),
      Case("Network", net, network),
      Case("Relay", rel, relay),
      Case("Service", Service{.name = "Printer", .port = 631, .scheme = "printer"},
           R"({"name":"Printer","port":631,"scheme":"printer"})"),
      Case("Exit", Exit{.id = 4, .country_code = "DE", .city = "Frankfurt"},
           R"({"id":4,"country_code":"DE","city":"Frankfurt"})"),
      Case("ExitList", ExitList{.exits = {{.id = 4, .country_code = "DE", .city = "Frankfurt"}}},
           R"({"exits":[{"id":4,"country_code":"DE","city":"Frankfurt"}]})"),
      Case("ExitListEmpty", ExitList{}, R"({"exits":null})"),
      Case("ExitConnectRequest", ExitConnectRequest{.id = 4}, R"({"id":4})"),
      Case(
          "ExitConfig", exit_config,
          R"({"exit":{"id":4,"country_code":"DE","city":"Frankfurt"},"private_key":")" + kKey +
              R"(","addresses":["10.2.0.2/32"],"dns":["10.2.0.1"],"mtu":1380,"peer_public_key":")" +
              kKey + R"(","preshared_key":")" + kKey +
              R"(","endpoint":"203.0.113.5:51820","allowed_ips":["0.0.0.0/0"],"keepalive":21})"),
      Case("ExitConfigEmpty", ExitConfig{},
           R"({"exit":{"id":0,"country_code":"","city":""},"private_key":"","addresses":null,)"
           R"("dns":null,"peer_public_key":"","endpoint":"","allowed_ips":null})"),
      Case("Session", session, session_json),
      Case("SessionRequestTarnID", SessionRequest{.tarn_id = "123456789", .pin = "012345"},
           R"({"tarn_id":"123456789","pin":"012345"})"),
      Case("SessionRequestNode", SessionRequest{.node_id = 5}, R"({"node_id":5})"),
      Case("SessionRef", SessionRef{.id = 11}, R"({"id":11})"),
      Case("PINProof", PINProof{.salt = "s", .hash = "h"}, R"({"salt":"s","hash":"h"})"),
      Case("BackupKey", BackupKey{.node_id = 9, .name = "nas", .key = "k"},
           R"({"node_id":9,"name":"nas","key":"k"})"),
      Case("BackupKeyList", BackupKeyList{.keys = {{.node_id = 9, .name = "nas", .key = "k"}}},
           R"({"keys":[{"node_id":9,"name":"nas","key":"k"}]})"),
      Case("BackupKeyRequest", BackupKeyRequest{.key = "k", .name = "pc1"},
           R"({"key":"k","name":"pc1"})"),
      Case("BackupReport", backup, backup_json),
      // alert_since is a time: always written, even unset.
      Case("BackupReportEmpty", BackupReport{},
           R"({"target":0,"time":"0001-01-01T00:00:00Z","ok":false,"files":0,"bytes":0,)"
           R"("alert_since":"0001-01-01T00:00:00Z"})"),
      Case("AVReport", FullAVReport(), av_json),
      // The omitzero times are left out; checked is always written.
      Case("AVReportEmpty", AVReport{},
           R"({"level":"","engine":"","real_time":false,"active":0,)"
           R"("checked":"0001-01-01T00:00:00Z"})"),
      Case("AVCommand", AVCommand{.id = 3, .kind = "quick"}, R"({"id":3,"kind":"quick"})"),
      Case("RegisterRequestAccount",
           RegisterRequest{.node_token = "t",
                           .email = "a@example.com",
                           .password = "pw",
                           .device_name = "pc1",
                           .public_key = kKey,
                           .os = "windows",
                           .version = "1.2.3"},
           R"({"node_token":"t","email":"a@example.com","password":"pw","device_name":"pc1",)"
           R"("public_key":")" +
               kKey + R"(","os":"windows","version":"1.2.3"})"),
      Case("RegisterRequestAnonymous",
           RegisterRequest{.anonymous = true,
                           .device_name = "pc1",
                           .public_key = kKey,
                           .os = "windows",
                           .version = "1.2.3"},
           R"({"anonymous":true,"device_name":"pc1","public_key":")" + kKey +
               R"(","os":"windows","version":"1.2.3"})"),
      Case("RegisterResponse",
           RegisterResponse{.node_token = "t",
                            .email = "a@example.com",
                            .node = FullNode(),
                            .network = net,
                            .peers = {Node{}},
                            .relay = rel,
                            .poll_seconds = 15,
                            .plan = {.tier = "anonymous"}},
           R"({"node_token":"t","email":"a@example.com","node":)" + full_node + R"(,"network":)" +
               network + R"(,"peers":[)" + empty_node + R"(],"relay":)" + relay +
               R"(,"poll_seconds":15,"plan":{"tier":"anonymous"}})"),
      // Nothing switched on: only endpoints (null while the transport is down) and version.
      Case("MapRequestMinimal", MapRequest{.version = "1.2.3"},
           R"({"endpoints":null,"version":"1.2.3"})"),
      // A running transport that found no endpoints sends an empty list, not null.
      Case("MapRequestRunningWithoutEndpoints",
           MapRequest{.endpoints = std::vector<std::string>{}, .version = "1.2.3"},
           R"({"endpoints":[],"version":"1.2.3"})"),
      Case("MapRequestFull",
           MapRequest{.endpoints = std::vector<std::string>{"192.0.2.1:41641"},
                      .version = "1.2.3",
                      .exit = 4,
                      .store = true,
                      .share = true,
                      .via = 9,
                      .remote = true,
                      .services = {{.name = "Web", .port = 8080}},
                      .backup = backup,
                      .antivirus = FullAVReport(),
                      .av_done = 3,
                      .pin = PINProof{.salt = "s", .hash = "h"}},
           R"({"endpoints":["192.0.2.1:41641"],"version":"1.2.3","exit":4,"store":true,)"
           R"("share":true,"via":9,"remote":true,"services":[{"name":"Web","port":8080}],)"
           R"("backup":)" +
               backup_json + R"(,"antivirus":)" + av_json +
               R"(,"av_done":3,"pin":{"salt":"s","hash":"h"}})"),
      Case("MapResponse",
           MapResponse{.node = FullNode(),
                       .network = net,
                       .peers = {},
                       .relay = rel,
                       .poll_seconds = 30,
                       .av_command = AVCommand{.id = 3, .kind = "full"},
                       .sessions = {session},
                       .latest = "1.3.0"},
           R"({"node":)" + full_node + R"(,"network":)" + network + R"(,"peers":null,"relay":)" +
               relay + R"(,"poll_seconds":30,"av_command":{"id":3,"kind":"full"},"sessions":[)" +
               session_json + R"(],"latest":"1.3.0"})"),
      Case("LogoutRequest", LogoutRequest{.anonymous = true}, R"({"anonymous":true})"),
      Case("LogoutRequestPlain", LogoutRequest{}, "{}"),
      Case("RenameRequest", RenameRequest{.name = "pc2"}, R"({"name":"pc2"})"),
      Case("ErrorResponse", ErrorResponse{.error = "no"}, R"({"error":"no"})"),
      Case("UpdateManifest", UpdateManifest{.version = "1.3.0", .windows = file},
           R"({"version":"1.3.0","windows":)" + update_file + "}"),
      Case("UpdateFile", file, update_file),
  };
}

// Two checks that complement each other. Encoding catches a wrong key, order or omission. Decoding
// and encoding again catches a key that is written but not read: "files":120 would come back as 0.
// A golden that holds "files":0 could not show this, which is why the filled records matter as
// much as the empty ones.
TEST(RecordsTest, EncodeToGoldenAndDecodeBack) {
  for (const Golden& g : Goldens()) {
    // The rows share the same assertion lines, so only this name tells which record failed.
    SCOPED_TRACE(g.name);
    EXPECT_EQ(g.encode(), g.json);
    auto back = g.reencode(g.json);
    // Has to be an ASSERT, since the next line dereferences the result. It ends the whole test, so
    // rows after the first undecodable one are not checked in that run.
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(*back, g.json);
  }
}

// Lets the two ends of the protocol differ in age: a reader must skip keys it does not know and
// cope without keys it expects.
TEST(RecordsTest, ReadingIgnoresUnknownKeysAndKeepsMissingOnesZero) {
  // The unknown keys sit at two depths, and one holds an object with an array inside, so the
  // decoder has to skip a whole nested value and then continue with "node".
  auto resp = json::Decode<RegisterResponse>(
      R"({"node_token":"t","extra":{"deep":[1,2]},"node":{"id":4,"future":true}})");
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->node_token, "t");
  // Shows that reading went on correctly after "extra", and that "future" did not spoil the node
  // around it.
  EXPECT_EQ(resp->node.id, 4u);
  EXPECT_EQ(resp->plan.tier, "");  // no plan: an account PC
  // A missing number reads as 0, so code that uses the record cannot tell it from a 0 that was
  // sent.
  EXPECT_EQ(resp->poll_seconds, 0);
}

// The limits are exact: 4294967295 is 2^32 - 1, the largest id. One more would become 0 if it were
// simply cut to 32 bits, and -1 would become 4294967295. Both must be refused, or a bad id would
// silently name another node.
TEST(RecordsTest, NodeIdsAreUnsigned32Bit) {
  EXPECT_TRUE(json::Decode<Node>(R"({"id":4294967295})").has_value());
  EXPECT_FALSE(json::Decode<Node>(R"({"id":4294967296})").has_value());
  EXPECT_FALSE(json::Decode<Node>(R"({"id":-1})").has_value());
}

// ForOS returns a pointer to the package inside the manifest, or null when there is none, so a
// caller has to test it before use. The one-letter file names only serve to tell the packages
// apart.
TEST(UpdateManifestTest, ForOSPicksThePackageOfTheSystem) {
  const UpdateManifest m{
      .version = "2.0.0", .windows = UpdateFile{.file = "w"}, .linux = UpdateFile{.file = "l"}};
  // Stops the test before the next line would dereference a null pointer.
  ASSERT_NE(m.ForOS("windows"), nullptr);
  EXPECT_EQ(m.ForOS("windows")->file, "w");
  EXPECT_EQ(m.ForOS("linux")->file, "l");
  EXPECT_EQ(m.ForOS("darwin"), nullptr);  // no mac package in this feed
  EXPECT_EQ(m.ForOS("freebsd"), nullptr);
  // The name is matched exactly, with case; callers must pass it in lower case.
  EXPECT_EQ(m.ForOS("Windows"), nullptr);
}

}  // namespace
}  // namespace tarn::control
