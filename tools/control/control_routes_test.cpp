// The control protocol's routes through the node's own client: registration in its three
// forms, the map, sessions by Tarn ID and PIN, public servers, backup keys, logout and rename.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/base/temp_dir_test.h"
#include "internal/control/client.h"
#include "internal/control/pin.h"
#include "internal/control/tarn_id.h"
#include "tools/control/testing.h"

namespace tarn::controlserver {
namespace {

using control::Client;
using control::MapRequest;
using control::MapResponse;
using control::RegisterRequest;
using control::RegisterResponse;
using namespace std::chrono_literals;
namespace ts = testing;

bool IsHex(std::string_view s, size_t len) {
  return s.size() == len && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The error text, or "ok".
template <class T>
std::string TextOf(const base::Result<T>& r) {
  return r ? "ok" : r.error().Text();
}

int CodeOf(const base::Error& err) {
  const auto* se = base::As<control::StatusError>(err);
  return se == nullptr ? 0 : se->code;
}

// Each test gets its own server with the accounts ann and bob, and a client for it. Tests that
// need more flags or the fake clock call Start again, which replaces both.
class ControlRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override { Start({}); }

  // Extra arguments follow the standard ones, so further --account values add to ann and bob. The
  // clock is borrowed and must outlive the server. A failed ASSERT here leaves just this function,
  // not the test that called it.
  void Start(std::vector<std::string> extra, base::Clock* clock = &base::RealClock()) {
    std::vector<std::string> args = {
        "--account", "ann@example.com:ann-pw", "--account", "bob@example.com:bob-pw",
        "--relay",   "127.0.0.1:3478",         "--latest",  "9.9.9"};
    args.insert(args.end(), extra.begin(), extra.end());
    server_ = ts::StartServer(args, clock);
    ASSERT_NE(server_, nullptr);
    client_.emplace(control::NewClient(server_->URL()));
  }

  // The default key is new at every call, so each plain login is another device; passing the same
  // key makes it the same one. Empty e-mail and password with a token give the login by token
  // alone.
  base::Result<RegisterResponse> Login(std::string email, std::string password,
                                       std::string key = ts::NewPublicKey(),
                                       std::string token = "") {
    return client_->Register(ctx_, RegisterRequest{.node_token = std::move(token),
                                                   .email = std::move(email),
                                                   .password = std::move(password),
                                                   .device_name = "pc",
                                                   .public_key = std::move(key),
                                                   .os = "windows",
                                                   .version = "1.0.0"});
  }
  base::Result<RegisterResponse> Anonymous(std::string key = ts::NewPublicKey(),
                                           std::string token = "") {
    return client_->Register(ctx_, RegisterRequest{.node_token = std::move(token),
                                                   .anonymous = true,
                                                   .device_name = "helped pc",
                                                   .public_key = std::move(key),
                                                   .os = "windows",
                                                   .version = "1.0.0"});
  }
  // EXPECT is used because ASSERT needs a function that returns void; on failure the empty
  // response lets the test run on to its own checks.
  RegisterResponse MustLogin(std::string email, std::string password) {
    auto r = Login(std::move(email), std::move(password));
    EXPECT_TRUE(r.has_value()) << TextOf(r);
    return r.value_or(RegisterResponse{});
  }
  RegisterResponse MustAnonymous() {
    auto r = Anonymous();
    EXPECT_TRUE(r.has_value()) << TextOf(r);
    return r.value_or(RegisterResponse{});
  }
  // A request without a version gets one, so that tests need to name just the fields they are
  // about; LargestMapRequest brings its own and keeps it.
  base::Result<MapResponse> Map(const std::string& token, MapRequest req = {}) {
    if (req.version.empty()) req.version = "1.0.0";
    return client_->Map(ctx_, token, req);
  }
  MapResponse MustMap(const std::string& token, MapRequest req = {}) {
    auto r = Map(token, std::move(req));
    EXPECT_TRUE(r.has_value()) << TextOf(r);
    return r.value_or(MapResponse{});
  }

  base::Context ctx_ = base::Context::Background();
  // For the tests that start the server on it; it outlives the server.
  base::FakeClock clock_{base::RealClock().Now()};
  std::unique_ptr<ControlServer> server_;
  std::optional<Client> client_;
};

// Wrong account passwords make the account wait ever longer after a few, whoever sends
// them; another account is served meanwhile, and the right password once the wait is over.
TEST_F(ControlRoutesTest, WrongAccountPasswordsMakeTheAccountWait) {
  // On the fake clock the wait passes by Advance alone, not by the time the password hashing
  // takes.
  Start({}, &clock_);
  for (int i = 0; i < 5; ++i) {
    auto wrong = Login("ann@example.com", "nope");
    ASSERT_FALSE(wrong.has_value());
    EXPECT_TRUE(base::Is(wrong.error(), control::ErrUnauthorized)) << i;
  }
  // The sixth try carries the right password and is still put off: 429 tells of the wait, not of a
  // wrong password.
  auto waiting = Login("ann@example.com", "ann-pw");
  ASSERT_FALSE(waiting.has_value());
  EXPECT_EQ(CodeOf(waiting.error()), 429) << TextOf(waiting);
  EXPECT_TRUE(Login("bob@example.com", "bob-pw").has_value());
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(Login("ann@example.com", "ann-pw").has_value());
  // The owner's login starts the account's count again.
  for (int i = 0; i < 5; ++i) {
    auto wrong = Login("ann@example.com", "nope");
    ASSERT_FALSE(wrong.has_value());
    EXPECT_TRUE(base::Is(wrong.error(), control::ErrUnauthorized)) << i;
  }
}

TEST_F(ControlRoutesTest, AccountLoginHandsOutAnIdentity) {
  // The leading blank and the capitals test the normalizing: the reply must name the account in
  // lower case and without the blank.
  const RegisterResponse a = MustLogin(" ANN@example.com", "ann-pw");
  EXPECT_NE(a.node.id, 0u);
  EXPECT_TRUE(a.node.ip.starts_with("100.64.")) << a.node.ip;
  EXPECT_TRUE(control::NormalizeTarnID(a.node.tarn_id).second) << a.node.tarn_id;
  EXPECT_TRUE(IsHex(a.node_token, 64));
  EXPECT_TRUE(IsHex(a.relay.token, 32));
  EXPECT_EQ(a.relay.addr, "127.0.0.1:3478");
  EXPECT_EQ(a.email, "ann@example.com");
  EXPECT_EQ(a.plan.tier, "account");
  EXPECT_EQ(a.network.cidr, "100.64.0.0/10");
  EXPECT_EQ(a.poll_seconds, 15);
  EXPECT_TRUE(a.peers.empty());

  // A second login with a new key is a second device of ann's: its own address and Tarn ID, the
  // same network, and the first device as its one peer.
  const RegisterResponse a2 = MustLogin("ann@example.com", "ann-pw");
  const RegisterResponse b = MustLogin("bob@example.com", "bob-pw");
  EXPECT_NE(a2.node.ip, a.node.ip);
  EXPECT_NE(a2.node.tarn_id, a.node.tarn_id);
  EXPECT_EQ(a2.network.id, a.network.id);
  ASSERT_EQ(a2.peers.size(), 1u);
  EXPECT_EQ(a2.peers[0].id, a.node.id);
  EXPECT_NE(b.network.id, a.network.id);
  EXPECT_TRUE(b.peers.empty());  // another account's devices are not peers
}

TEST_F(ControlRoutesTest, RefusedRegistrations) {
  struct Case {
    std::string label;
    base::Result<RegisterResponse> got;
    std::string text;
    bool unauthorized;
  };
  // The logins run while the list is built, in its order and before any check. One of ann's tries
  // has a wrong password, too few to make her account wait, so the later cases get their own
  // answers.
  Case cases[] = {
      {"wrong password", Login("ann@example.com", "nope"),
       "control: unauthorized: wrong e-mail or password", true},
      {"unknown e-mail", Login("eve@example.com", "ann-pw"),
       "control: unauthorized: wrong e-mail or password", true},
      {"e-mail without password", Login("ann@example.com", ""),
       "control: POST /api/v1/register: 400 an account login needs both the e-mail and the "
       "password",
       false},
      {"bad public key", Login("ann@example.com", "ann-pw", "not-a-key"),
       "control: POST /api/v1/register: 400 the public key must be 32 bytes in base64", false},
      {"unknown node token", Login("", "", ts::NewPublicKey(), std::string(64, 'a')),
       "control: unauthorized: this device is not registered any more: log in again", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_FALSE(c.got.has_value());
    // The wrong password and the unknown e-mail must give the same text, so that the answer does
    // not tell which accounts exist.
    EXPECT_EQ(c.got.error().Text(), c.text);
    EXPECT_EQ(base::Is(c.got.error(), control::ErrUnauthorized), c.unauthorized);
  }
}

TEST_F(ControlRoutesTest, RegisteringAgainKeepsTheNodeAndRotatesItsToken) {
  const std::string key = ts::NewPublicKey();
  auto first = Login("ann@example.com", "ann-pw", key);
  ASSERT_TRUE(first.has_value()) << TextOf(first);
  // The same key of the same account without its token: the same device.
  auto again = Login("ann@example.com", "ann-pw", key);
  ASSERT_TRUE(again.has_value()) << TextOf(again);
  EXPECT_EQ(again->node.id, first->node.id);
  // A login with the token alone, with a new key.
  auto by_token = Login("", "", ts::NewPublicKey(), again->node_token);
  ASSERT_TRUE(by_token.has_value()) << TextOf(by_token);
  EXPECT_EQ(by_token->node.id, first->node.id);
  EXPECT_EQ(by_token->node.tarn_id, first->node.tarn_id);
  EXPECT_NE(by_token->node_token, again->node_token);
  // The token sent in the last registration has been replaced by the one in its reply, so a client
  // must go on with the new one.
  auto old = Map(again->node_token);
  ASSERT_FALSE(old.has_value());
  EXPECT_TRUE(base::Is(old.error(), control::ErrUnauthorized));
  EXPECT_TRUE(Map(by_token->node_token).has_value());
}

TEST_F(ControlRoutesTest, AKeyOfAnotherDeviceIsAConflict) {
  const std::string key = ts::NewPublicKey();
  auto anon = Anonymous(key);
  ASSERT_TRUE(anon.has_value()) << TextOf(anon);
  // The password is right, but the key belongs to a node outside ann's account, and a public key
  // alone does not prove that it is the same PC.
  auto ann = Login("ann@example.com", "ann-pw", key);
  ASSERT_FALSE(ann.has_value());
  EXPECT_EQ(CodeOf(ann.error()), 409);
  // An anonymous repeat has no password to show, so the key without the token is a conflict here,
  // where an account login would find its own node again.
  auto other = Anonymous(key);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(CodeOf(other.error()), 409);
  // With the anonymous node's token the same PC joins the account and keeps its Tarn ID.
  auto joined = Login("ann@example.com", "ann-pw", key, anon->node_token);
  ASSERT_TRUE(joined.has_value()) << TextOf(joined);
  EXPECT_EQ(joined->node.id, anon->node.id);
  EXPECT_EQ(joined->node.tarn_id, anon->node.tarn_id);
  EXPECT_EQ(joined->plan.tier, "account");
}

TEST_F(ControlRoutesTest, AnonymousRegistration) {
  const std::string key = ts::NewPublicKey();
  auto anon = Anonymous(key);
  ASSERT_TRUE(anon.has_value()) << TextOf(anon);
  EXPECT_EQ(anon->plan.tier, control::kAnonymousTier);
  EXPECT_EQ(anon->email, "");
  EXPECT_TRUE(control::NormalizeTarnID(anon->node.tarn_id).second);
  // A second PC without an account, so that the empty peer list below means something: another
  // such node exists, and the first must not see it.
  MustAnonymous();
  auto again = Anonymous(key, anon->node_token);
  ASSERT_TRUE(again.has_value()) << TextOf(again);
  EXPECT_EQ(again->node.id, anon->node.id);
  EXPECT_EQ(again->node.tarn_id, anon->node.tarn_id);
  EXPECT_TRUE(again->peers.empty());              // PCs without an account see nobody
  auto stale = Anonymous(key, anon->node_token);  // that token was replaced
  ASSERT_FALSE(stale.has_value());
  EXPECT_TRUE(base::Is(stale.error(), control::ErrUnauthorized));
}

// What a node with every report at its largest sends: each text and list at its bound.
MapRequest LargestMapRequest() {
  // Texts that a case lengthens by one letter are filled to their bound here, so a changed bound
  // needs a change both here and in that case. The endpoints are ordinary addresses, shorter than
  // theirs, so their case puts in a text of 65 characters instead.
  const std::string path(4096, 'p');
  const std::string sentence(1024, 's');
  MapRequest req{.version = std::string(64, 'v'), .remote = true};
  req.endpoints.emplace();
  for (int i = 0; i < 8; ++i)
    req.endpoints->push_back("[2001:db8::" + std::to_string(i) + "]:41641");
  for (int i = 0; i < 20; ++i) {
    req.services.push_back({.name = std::string(40, 'n'),
                            .port = 1000 + i,
                            .scheme = "https",
                            .host = "192.168.100.200"});
  }
  req.backup = control::BackupReport{.local = path,
                                     .error = sentence,
                                     .alert = "ransomware",
                                     .alert_reasons = std::vector<std::string>(64, sentence)};
  control::AVReport av{.level = "attention",
                       .reasons = std::vector<std::string>(32, sentence),
                       .engine = std::string(256, 'e'),
                       .sig_version = std::string(64, '1'),
                       .running = "quick"};
  for (int i = 0; i < 25; ++i) {
    av.threats.push_back({.id = std::string(64, 'i'),
                          .name = std::string(256, 'n'),
                          .severity = "severe",
                          .file = path,
                          .status = "quarantined"});
  }
  for (int i = 0; i < 32; ++i) {
    av.checks.push_back({.key = std::string(64, 'k'),
                         .name = std::string(256, 'n'),
                         .state = "warn",
                         .value = std::string(256, 'v'),
                         .note = sentence});
  }
  av.can = std::vector<std::string>(16, "quick");
  req.antivirus = std::move(av);
  req.pin = control::PINProof{.salt = std::string(64, 's'), .hash = std::string(64, 'h')};
  return req;
}

// Everything a node sends is stored, so each text and list has a bound; one past it is
// refused with 400 and changes nothing.
TEST_F(ControlRoutesTest, StoredTextsAndListsAreBounded) {
  const RegisterResponse a = MustLogin("ann@example.com", "ann-pw");
  // Without this the cases below would prove little: they must fail for their one edit, not for
  // something in the request they start from. It is also the report whose 8 endpoints and 20
  // programs are looked for at the end.
  ASSERT_TRUE(Map(a.node_token, LargestMapRequest())) << "the largest real report is taken";
  using Edit = std::function<void(MapRequest&)>;
  const struct {
    std::string label;
    Edit edit;
  } map_cases[] = {
      {"version", [](MapRequest& r) { r.version += "v"; }},
      {"a ninth endpoint", [](MapRequest& r) { r.endpoints->push_back("192.0.2.9:1"); }},
      {"a long endpoint", [](MapRequest& r) { (*r.endpoints)[0] = std::string(65, '1'); }},
      {"a 21st program", [](MapRequest& r) { r.services.push_back(r.services[0]); }},
      {"a program's name", [](MapRequest& r) { r.services[3].name += "n"; }},
      {"the backup folder", [](MapRequest& r) { r.backup->local += "p"; }},
      {"an alert reason", [](MapRequest& r) { r.backup->alert_reasons[5] += "s"; }},
      {"a 26th threat", [](MapRequest& r) { r.antivirus->threats.push_back({}); }},
      {"a threat's file", [](MapRequest& r) { r.antivirus->threats[0].file += "p"; }},
      {"a check's note", [](MapRequest& r) { r.antivirus->checks[1].note += "s"; }},
      {"a 33rd reason", [](MapRequest& r) { r.antivirus->reasons.push_back("x"); }},
      {"the PIN proof", [](MapRequest& r) { r.pin->salt += "s"; }},
  };
  for (const auto& c : map_cases) {
    SCOPED_TRACE(c.label);
    // Built anew for each case, so that the edits do not add up.
    MapRequest req = LargestMapRequest();
    c.edit(req);
    auto r = Map(a.node_token, req);
    ASSERT_FALSE(r);
    EXPECT_EQ(CodeOf(r.error()), 400) << r.error().Text();
  }

  // Apart from the edited field the request is a good login, so the refusal comes from the bound.
  // The e-mail is 250 + 10 = 260 characters and names no account: getting 400 and not unauthorized
  // shows that its length is checked before the login.
  const struct {
    std::string label;
    std::function<void(RegisterRequest&)> edit;
  } register_cases[] = {
      {"os", [](RegisterRequest& r) { r.os = std::string(33, 'w'); }},
      {"version", [](RegisterRequest& r) { r.version = std::string(65, '1'); }},
      {"e-mail", [](RegisterRequest& r) { r.email = std::string(250, 'a') + "@b.example"; }},
  };
  for (const auto& c : register_cases) {
    SCOPED_TRACE(c.label);
    RegisterRequest req{.email = "ann@example.com",
                        .password = "ann-pw",
                        .device_name = "pc",
                        .public_key = ts::NewPublicKey(),
                        .os = "windows",
                        .version = "1.0.0"};
    c.edit(req);
    auto r = client_->Register(ctx_, req);
    ASSERT_FALSE(r);
    EXPECT_EQ(CodeOf(r.error()), 400) << r.error().Text();
  }

  // One letter past 128 for the key, then one past 100 for the name with a short key, so that each
  // bound is met alone.
  auto key = client_->PutBackupKey(ctx_, a.node_token, std::string(129, 'k'), "pc");
  ASSERT_FALSE(key);
  EXPECT_EQ(CodeOf(key.error()), 400) << key.error().Text();
  key = client_->PutBackupKey(ctx_, a.node_token, "k", std::string(101, 'n'));
  ASSERT_FALSE(key);
  EXPECT_EQ(CodeOf(key.error()), 400) << key.error().Text();

  // Nothing of the refused requests was kept.
  const MapResponse peer_view = MustMap(MustLogin("ann@example.com", "ann-pw").node_token);
  ASSERT_EQ(peer_view.peers.size(), 1u);
  EXPECT_EQ(peer_view.peers[0].endpoints.size(), 8u);
  EXPECT_EQ(peer_view.peers[0].services.size(), 20u);
}

TEST_F(ControlRoutesTest, MapKeepsWhatNodesReportAndShowsItToPeers) {
  const RegisterResponse a = MustLogin("ann@example.com", "ann-pw");
  const RegisterResponse a2 = MustLogin("ann@example.com", "ann-pw");
  const MapResponse first =
      MustMap(a.node_token, MapRequest{
                                .endpoints = std::vector<std::string>{"192.0.2.1:41641",
                                                                      "[2001:db8::1]:41641"},
                                .store = true,
                                .share = true,
                                .remote = true,
                                .services = {{.name = "Web", .port = 8080, .scheme = "http"}},
                            });
  EXPECT_EQ(first.node.id, a.node.id);
  EXPECT_EQ(first.node.tarn_id, a.node.tarn_id);
  EXPECT_EQ(first.latest, "9.9.9");
  EXPECT_EQ(first.poll_seconds, 15);
  EXPECT_FALSE(first.av_command.has_value());

  // The second device is the observer: what it sees went through the stored node and its view. The
  // first has just sent its map, so it counts as online.
  const MapResponse seen = MustMap(a2.node_token);
  ASSERT_EQ(seen.peers.size(), 1u);
  const control::Node& peer = seen.peers[0];
  EXPECT_EQ(peer.id, a.node.id);
  EXPECT_TRUE(peer.online);
  EXPECT_EQ(peer.endpoints, (std::vector<std::string>{"192.0.2.1:41641", "[2001:db8::1]:41641"}));
  EXPECT_TRUE(peer.backup_store);
  EXPECT_TRUE(peer.share_net);
  EXPECT_TRUE(peer.remote);
  ASSERT_EQ(peer.services.size(), 1u);
  EXPECT_EQ(peer.services[0].name, "Web");

  EXPECT_EQ(ts::Call(*server_, "POST", "/test/latest", TestLatest{"10.0.0"}).code, 200);
  EXPECT_EQ(MustMap(a2.node_token).latest, "10.0.0");
}

TEST_F(ControlRoutesTest, AnAntivirusCommandIsSentUntilItIsDone) {
  const RegisterResponse a = MustLogin("ann@example.com", "ann-pw");
  const auto reply = ts::Call(*server_, "POST", "/test/av-command",
                              TestAVCommand{.node_id = a.node.id, .kind = "quick"});
  ASSERT_EQ(reply.code, 200);
  const int64_t id = base::json::Decode<TestCreated>(reply.body)->id;
  for (int i = 0; i < 2; ++i) {  // repeated until the node reports it done
    // id - 1 stands for an older command: reporting that one done must not take this one away.
    const MapResponse m = MustMap(a.node_token, MapRequest{.av_done = id - 1});
    ASSERT_TRUE(m.av_command.has_value());
    EXPECT_EQ(m.av_command->id, id);
    EXPECT_EQ(m.av_command->kind, "quick");
  }
  // Reporting the id itself clears the command, and the next map, which reports nothing, must not
  // bring it back.
  EXPECT_FALSE(MustMap(a.node_token, MapRequest{.av_done = id}).av_command.has_value());
  EXPECT_FALSE(MustMap(a.node_token).av_command.has_value());
}

// Its SetUp replaces that of ControlRoutesTest, so the server starts once, on the fake clock and
// with two more accounts for the test with several guessers. The host has no account and the
// viewer is ann's, so they are in different networks and a session between them needs Tarn ID and
// PIN.
class SessionTest : public ControlRoutesTest {
 protected:
  void SetUp() override {
    Start({"--account", "cat@example.com:cat-pw", "--account", "dan@example.com:dan-pw"},
          &clock_);
    host_ = MustAnonymous();
    viewer_ = MustLogin("ann@example.com", "ann-pw");
  }
  // The helped PC shows a PIN; its proof goes with each map.
  MapResponse ShowPIN(const std::string& pin, const std::string& salt) {
    // What travels is a salt and the hash made from it and the PIN, not the PIN. The same PIN and
    // salt give the same proof and keep the count of wrong PINs; the tests change both to start a
    // new count.
    return MustMap(host_.node_token, MapRequest{.remote = true,
                                         .pin = control::PINProof{
                                             .salt = salt, .hash = control::PINHash(salt, pin)}});
  }
  base::Result<control::Session> Connect(std::string tarn_id, std::string pin) {
    // The last argument is a node id, used for hosts in the viewer's own network; 0 goes with the
    // form by Tarn ID and PIN.
    return client_->RemoteSession(ctx_, viewer_.node_token, tarn_id, pin, 0);
  }
  base::Result<control::Session> ConnectFrom(const RegisterResponse& from, std::string pin) {
    return client_->RemoteSession(ctx_, from.node_token, host_.node.tarn_id, pin, 0);
  }
  RegisterResponse host_;    // a PC without an account, to be helped
  RegisterResponse viewer_;  // a PC of ann's
};

// One text for an unknown Tarn ID, a wrong PIN and a host with remote desktop off, so that the
// answer does not tell which it was.
constexpr std::string_view kNoMatch = "control: unauthorized: that Tarn ID or PIN is not right";

TEST_F(SessionTest, ATarnIDSessionNeedsTheShownPIN) {
  const std::string tarn = control::FormatTarnID(host_.node.tarn_id);  // as typed, with blanks
  // The host has sent no map yet, so it offers no remote desktop and has no PIN to compare; this
  // must look the same as a wrong PIN.
  auto closed = Connect(tarn, "123456");
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().Text(), kNoMatch);  // remote desktop is off there

  ShowPIN("123456", "salt-1");
  auto wrong = Connect(tarn, "654321");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Text(), kNoMatch);

  // A PIN may be typed in groups: the blank does not count.
  auto s = Connect(tarn, "123 456");
  ASSERT_TRUE(s.has_value()) << TextOf(s);
  EXPECT_TRUE(s->viewer);
  EXPECT_TRUE(s->guest);
  EXPECT_EQ(s->peer.id, host_.node.id);
  // clock_ starts at the real time and stands still here, so the end of the session is later than
  // the real clock as well, as long as the test is quicker than a session is long.
  EXPECT_GT(s->until, base::RealClock().Now());

  // The host sends the same proof again with its map. Its entry mirrors the viewer's: the same id,
  // viewer false, the other PC as peer, and the viewer's account in who.
  const MapResponse hm =
      MustMap(host_.node_token,
              MapRequest{.remote = true,
                         .pin = control::PINProof{.salt = "salt-1",
                                                  .hash = control::PINHash("salt-1", "123456")}});
  ASSERT_EQ(hm.sessions.size(), 1u);
  EXPECT_EQ(hm.sessions[0].id, s->id);
  EXPECT_FALSE(hm.sessions[0].viewer);
  EXPECT_TRUE(hm.sessions[0].guest);
  EXPECT_EQ(hm.sessions[0].peer.id, viewer_.node.id);
  EXPECT_EQ(hm.sessions[0].who, "ann@example.com");
  ASSERT_EQ(MustMap(viewer_.node_token).sessions.size(), 1u);

  auto beat = client_->BeatSession(ctx_, viewer_.node_token, s->id);
  ASSERT_TRUE(beat.has_value()) << TextOf(beat);
  EXPECT_GE(beat->until, s->until);
  ASSERT_TRUE(client_->EndSession(ctx_, viewer_.node_token, s->id).has_value());
  EXPECT_TRUE(MustMap(host_.node_token).sessions.empty());
  // An ended session is forgotten, which gives 404; one that ran out gives 410 in a later test.
  auto gone = client_->BeatSession(ctx_, viewer_.node_token, s->id);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(CodeOf(gone.error()), 404);
}

// A viewer that types wrong PINs waits ever longer before its next try, while another
// viewer's right PIN is taken; the PC's map answer tells it of the wrong PINs.
TEST_F(SessionTest, WrongPINsStopTheViewerThatTypesThemAndNoOther) {
  ShowPIN("123456", "salt-1");
  const RegisterResponse guesser = MustLogin("bob@example.com", "bob-pw");
  for (int i = 0; i < 5; ++i) {
    auto wrong = ConnectFrom(guesser, fmt::format("{:06}", i));
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().Text(), kNoMatch) << i;
  }
  for (int i = 0; i < 5; ++i) {
    // These five put-off tries must not count as wrong PINs: the host is told of 5 below, not of
    // 10.
    auto stopped = ConnectFrom(guesser, "123456");  // even the right PIN
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(CodeOf(stopped.error()), 429) << i;
  }
  const RegisterResponse other_guesser_node = MustLogin("bob@example.com", "bob-pw");
  auto same_account = ConnectFrom(other_guesser_node, "123456");
  ASSERT_FALSE(same_account.has_value());
  EXPECT_EQ(CodeOf(same_account.error()), 429) << "the account waits, whichever of its PCs";

  auto helper = Connect(host_.node.tarn_id, "123456");
  EXPECT_TRUE(helper.has_value()) << TextOf(helper);
  EXPECT_EQ(ShowPIN("123456", "salt-1").wrong_pins, 5);

  // The wait is over on time, and longer after the next wrong PIN.
  clock_.Advance(std::chrono::minutes(1));
  // The sixth wrong PIN is answered, as the first wait took no more than a minute, and it starts a
  // longer one. After one more minute the guesser is still put off, after two it is answered
  // again.
  ASSERT_EQ(ConnectFrom(guesser, "999999").error().Text(), kNoMatch);
  EXPECT_EQ(CodeOf(ConnectFrom(guesser, "999998").error()), 429);
  clock_.Advance(std::chrono::minutes(1));
  EXPECT_EQ(CodeOf(ConnectFrom(guesser, "999998").error()), 429);
  clock_.Advance(std::chrono::minutes(1));
  EXPECT_EQ(ConnectFrom(guesser, "999998").error().Text(), kNoMatch);
}

// Viewers that each type their share of wrong PINs make the PC wait for everyone, ever
// longer, so that they cannot guess it together; the PC's new PIN ends the wait.
TEST_F(SessionTest, ManyViewersTogetherMakeThePCWait) {
  ShowPIN("123456", "salt-1");
  const RegisterResponse guessers[] = {MustLogin("bob@example.com", "bob-pw"),
                                       MustLogin("cat@example.com", "cat-pw"),
                                       MustLogin("dan@example.com", "dan-pw")};
  int typed = 0;
  for (const RegisterResponse& g : guessers) {
    // Four each stays below the five at which one viewer has to wait, so none of these tries is
    // put off. The variable typed runs on across the viewers, giving twelve different PINs from
    // 000000 to 000011.
    for (int i = 0; i < 4; ++i, ++typed) {
      ASSERT_EQ(ConnectFrom(g, fmt::format("{:06}", typed)).error().Text(), kNoMatch) << typed;
    }
  }
  // This viewer has typed nothing wrong, so the 429 comes from the host's own count, reached by 3
  // x 4 = 12 wrong PINs.
  auto waiting = Connect(host_.node.tarn_id, "123456");
  ASSERT_FALSE(waiting.has_value());
  EXPECT_EQ(CodeOf(waiting.error()), 429);
  clock_.Advance(std::chrono::minutes(1));
  auto served = Connect(host_.node.tarn_id, "123456");
  EXPECT_TRUE(served.has_value()) << TextOf(served);

  ShowPIN("777777", "salt-2");
  // This wrong PIN is the first against the new proof. Had the old twelve still counted, it would
  // have set off another wait, and the right PIN on the next line would get 429.
  ASSERT_EQ(ConnectFrom(guessers[0], "000000").error().Text(), kNoMatch);
  EXPECT_TRUE(Connect(host_.node.tarn_id, "777777").has_value());
  EXPECT_EQ(ShowPIN("777777", "salt-2").wrong_pins, 1);
}

// Whether a Tarn ID exists is not told by the answer, and a viewer's look-ups count as its
// tries.
TEST_F(SessionTest, UnknownTarnIDsAnswerAsWrongPINsAndCountAsTries) {
  ShowPIN("123456", "salt-1");
  for (int i = 0; i < 5; ++i) {
    // The numbers run from 100000000 to 100000004. One of them could by chance be the host's own
    // Tarn ID, with the right PIN beside it, so that one is swapped for a number outside the
    // range.
    std::string unknown = fmt::format("{:09}", 100000000 + i);
    if (unknown == host_.node.tarn_id) unknown = "199999999";
    auto r = Connect(unknown, "123456");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), kNoMatch) << unknown;
  }
  // The look-ups reached no host, yet they fill the viewer's own count: five of them make the next
  // try wait, though its Tarn ID and PIN are both right.
  auto stopped = Connect(host_.node.tarn_id, "123456");
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(CodeOf(stopped.error()), 429);
}

TEST_F(SessionTest, RefusedSessionRequests) {
  ShowPIN("123456", "salt-1");
  const RegisterResponse other_anon = MustAnonymous();
  struct Case {
    std::string label;
    base::Result<control::Session> got;
    int code;
  };
  // The requests are sent while the list is built. The made-up Tarn ID is swapped if it should be
  // the host's own. By node id the host gives 404, as it is in another network, although Tarn ID
  // and PIN would reach it.
  Case cases[] = {
      {"too few digits", Connect("12345678", "123456"), 400},
      {"no such Tarn ID",
       Connect(host_.node.tarn_id == "111111111" ? "222222222" : "111111111", "123456"), 403},
      {"own Tarn ID", Connect(viewer_.node.tarn_id, "123456"), 400},
      {"a viewer without an account",
       client_->RemoteSession(ctx_, other_anon.node_token, host_.node.tarn_id, "123456", 0), 403},
      {"a node of another network",
       client_->RemoteSession(ctx_, viewer_.node_token, "", "", host_.node.id), 404},
      {"neither form", client_->RemoteSession(ctx_, viewer_.node_token, "", "", 0), 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_FALSE(c.got.has_value());
    // 403 in the table means the client's unauthorized error, which is compared by its kind; the
    // others are compared by their status code.
    if (c.code == 403) {
      EXPECT_TRUE(base::Is(c.got.error(), control::ErrUnauthorized));
    } else {
      EXPECT_EQ(CodeOf(c.got.error()), c.code) << c.got.error().Text();
    }
  }
}

TEST_F(SessionTest, SessionsWithinTheNetworkAndExpiredOnes) {
  const RegisterResponse peer = MustLogin("ann@example.com", "ann-pw");
  // Both PCs are ann's, so the node id is enough and no PIN is asked for; but the peer has not yet
  // offered remote desktop, which is a conflict and not a wrong PIN.
  auto off = client_->RemoteSession(ctx_, viewer_.node_token, "", "", peer.node.id);
  ASSERT_FALSE(off.has_value());
  EXPECT_EQ(CodeOf(off.error()), 409);
  MustMap(peer.node_token, MapRequest{.remote = true});
  auto s = client_->RemoteSession(ctx_, viewer_.node_token, "", "", peer.node.id);
  ASSERT_TRUE(s.has_value()) << TextOf(s);
  EXPECT_FALSE(s->guest);

  // Seconds of -1 make a session that is already over, so the test need not wait for one to run
  // out.
  const auto reply =
      ts::Call(*server_, "POST", "/test/session",
               TestSession{.viewer = viewer_.node.id, .host = peer.node.id, .seconds = -1});
  ASSERT_EQ(reply.code, 200);
  const int64_t expired = base::json::Decode<TestCreated>(reply.body)->id;
  EXPECT_EQ(MustMap(peer.node_token).sessions.size(), 1u);  // the live one only
  auto beat = client_->BeatSession(ctx_, viewer_.node_token, expired);
  ASSERT_FALSE(beat.has_value());
  EXPECT_EQ(CodeOf(beat.error()), 410);
}

// Every live session goes into both nodes' map answers, so a viewer may hold only so many,
// and a host be viewed in only so many; an ended session makes room again.
TEST_F(SessionTest, LiveSessionsPerViewerAndPerHostAreCapped) {
  // The host is in ann's network, so sessions open by node id without a PIN, and the waits for
  // wrong PINs stay out of this test.
  const RegisterResponse host = MustLogin("ann@example.com", "ann-pw");
  MustMap(host.node_token, MapRequest{.remote = true});
  auto open = [&](const RegisterResponse& from) {
    return client_->RemoteSession(ctx_, from.node_token, "", "", host.node.id);
  };
  std::vector<int64_t> first;
  for (int i = 0; i < 16; ++i) {
    auto s = open(viewer_);
    ASSERT_TRUE(s.has_value()) << i << ": " << TextOf(s);
    first.push_back(s->id);
  }
  // The viewer's cap is met first: the host has 16 of its 32 sessions, so the text must speak of
  // this PC, not of that one.
  auto seventeenth = open(viewer_);
  ASSERT_FALSE(seventeenth.has_value());
  EXPECT_EQ(CodeOf(seventeenth.error()), 429);
  EXPECT_TRUE(seventeenth.error().Text().ends_with(
      "this PC has 16 remote sessions open already: close one before opening another"))
      << seventeenth.error().Text();

  const RegisterResponse second = MustLogin("ann@example.com", "ann-pw");
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(open(second).has_value()) << i;
  const RegisterResponse third = MustLogin("ann@example.com", "ann-pw");
  // The third viewer holds no session, so this refusal is the host's cap: 16 + 16 = 32.
  auto full = open(third);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(CodeOf(full.error()), 429);
  EXPECT_TRUE(
      full.error().Text().ends_with("that PC has too many remote sessions open: try again later"))
      << full.error().Text();
  EXPECT_EQ(MustMap(host.node_token, MapRequest{.remote = true}).sessions.size(), 32u);

  ASSERT_TRUE(client_->EndSession(ctx_, viewer_.node_token, first[0]).has_value());
  // The host went from 32 to 31, and this fills it again. The first viewer now holds 15, below its
  // own cap, so its refusal on the next line comes from the host's.
  EXPECT_TRUE(open(third).has_value());
  EXPECT_FALSE(open(viewer_).has_value()) << "the host is full again";
}

// New registrations without an account need no credentials, so each source address may
// make only so many, refilled over time; a registration with its token is not new.
TEST(AnonymousLimitTest, NewRegistrationsPerAddressAreBoundedOverTime) {
  base::FakeClock clock;
  auto started = ControlServer::Start(
      {.args = {"--listen", "127.0.0.1:0"}, .clock = &clock, .password_cost = TestCost()});
  ASSERT_TRUE(started) << started.error().Text();
  auto client = control::NewClient((*started)->URL());
  const auto ctx = base::Context::Background();
  auto anonymous = [&](std::string token = "", std::string key = ts::NewPublicKey()) {
    return client.Register(ctx, RegisterRequest{.node_token = std::move(token),
                                                .anonymous = true,
                                                .device_name = "pc",
                                                .public_key = std::move(key),
                                                .os = "windows",
                                                .version = "1.0.0"});
  };
  const std::string key = ts::NewPublicKey();
  auto first = anonymous("", key);
  ASSERT_TRUE(first) << TextOf(first);
  // With the one above this makes 20, the whole allowance; the next is the 21st.
  for (int i = 1; i < 20; ++i) ASSERT_TRUE(anonymous()) << i;
  auto refused = anonymous();
  ASSERT_FALSE(refused);
  EXPECT_EQ(CodeOf(refused.error()), 429) << refused.error().Text();
  // The allowance is spent, yet this passes: the token shows that it is a known node.
  auto again = anonymous(first->node_token, key);
  EXPECT_TRUE(again) << TextOf(again);

  // Three minutes give back one registration: the first passes and the second is refused again.
  clock.Advance(std::chrono::minutes(3));
  EXPECT_TRUE(anonymous());
  EXPECT_FALSE(anonymous());
}

TEST_F(ControlRoutesTest, PublicServersFromTheOptions) {
  const base::TempDir dir("tarn-control-exits");
  // No uapi is written, so LoadExitServers makes no server for this entry and it is handed out as
  // it stands.
  const control::ExitConfig de{.exit = {.id = 4, .country_code = "DE", .city = "Frankfurt"},
                               .private_key = ts::NewPublicKey(),
                               .addresses = {"10.2.0.2/32"},
                               .peer_public_key = ts::NewPublicKey(),
                               .endpoint = "127.0.0.1:51820"};
  // The stream is a temporary, gone at the end of the statement, so the file is complete before
  // the server reads it.
  std::ofstream(dir / "exits.json") << base::json::Encode(std::vector{de});
  server_.reset();
  Start({"--exits", dir / "exits.json"});
  const RegisterResponse a = MustLogin("ann@example.com", "ann-pw");

  auto list = client_->Exits(ctx_, a.node_token);
  ASSERT_TRUE(list.has_value()) << TextOf(list);
  ASSERT_EQ(list->exits.size(), 1u);
  EXPECT_EQ(list->exits[0], de.exit);
  auto config = client_->ExitConnect(ctx_, a.node_token, 4);
  ASSERT_TRUE(config.has_value()) << TextOf(config);
  EXPECT_EQ(*config, de);
  auto missing = client_->ExitConnect(ctx_, a.node_token, 5);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(CodeOf(missing.error()), 404);
}

TEST_F(ControlRoutesTest, BackupKeysStayWithTheAccount) {
  const RegisterResponse a = MustLogin("ann@example.com", "ann-pw");
  const RegisterResponse a2 = MustLogin("ann@example.com", "ann-pw");
  const RegisterResponse b = MustLogin("bob@example.com", "bob-pw");
  ASSERT_TRUE(client_->PutBackupKey(ctx_, a.node_token, "key-1", "ann's pc").has_value());
  // The second key of the same node replaces the first, so one entry is expected below, not two.
  ASSERT_TRUE(client_->PutBackupKey(ctx_, a.node_token, "key-2", "ann's pc").has_value());
  // The node is gone after this, but the key stays with the account, and ann's other device can
  // still read it.
  ASSERT_TRUE(client_->Logout(ctx_, a.node_token).has_value());

  auto keys = client_->BackupKeys(ctx_, a2.node_token);
  ASSERT_TRUE(keys.has_value()) << TextOf(keys);
  ASSERT_EQ(keys->keys.size(), 1u);  // the latest key, also after the device left
  EXPECT_EQ(keys->keys[0], (control::BackupKey{a.node.id, "ann's pc", "key-2"}));
  EXPECT_TRUE(client_->BackupKeys(ctx_, b.node_token)->keys.empty());
  // Without an account there is nothing to keep keys with, so this is refused instead of answered
  // with an empty list as for bob.
  auto anon = client_->BackupKeys(ctx_, MustAnonymous().node_token);
  ASSERT_FALSE(anon.has_value());
  EXPECT_TRUE(base::Is(anon.error(), control::ErrUnauthorized));
}

TEST_F(ControlRoutesTest, LogoutForgetsTheNodeOrKeepsItWithoutTheAccount) {
  const RegisterResponse a = MustLogin("ann@example.com", "ann-pw");
  const RegisterResponse a2 = MustLogin("ann@example.com", "ann-pw");
  const RegisterResponse a3 = MustLogin("ann@example.com", "ann-pw");
  ASSERT_EQ(MustMap(a3.node_token).peers.size(), 2u);

  ASSERT_TRUE(client_->Logout(ctx_, a.node_token).has_value());
  EXPECT_TRUE(base::Is(Map(a.node_token).error(), control::ErrUnauthorized));

  // Keeps the node, with its id and Tarn ID, but moves it out of ann's network and gives it a new
  // token; the old one stops working.
  auto kept = client_->LogoutAnonymous(ctx_, a2.node_token);
  ASSERT_TRUE(kept.has_value()) << TextOf(kept);
  EXPECT_EQ(kept->node.id, a2.node.id);
  EXPECT_EQ(kept->node.tarn_id, a2.node.tarn_id);
  EXPECT_EQ(kept->plan.tier, control::kAnonymousTier);
  EXPECT_EQ(kept->email, "");
  EXPECT_TRUE(kept->peers.empty());
  EXPECT_TRUE(base::Is(Map(a2.node_token).error(), control::ErrUnauthorized));
  EXPECT_TRUE(Map(kept->node_token).has_value());
  // From 2 peers to none: one was forgotten, the other left the network.
  EXPECT_TRUE(MustMap(a3.node_token).peers.empty());
}

TEST_F(ControlRoutesTest, RenameShowsToPeers) {
  const RegisterResponse a = MustLogin("ann@example.com", "ann-pw");
  const RegisterResponse a2 = MustLogin("ann@example.com", "ann-pw");
  ASSERT_TRUE(client_->Rename(ctx_, a.node_token, "  kitchen pc ").has_value());
  EXPECT_EQ(MustMap(a2.node_token).peers.at(0).name, "kitchen pc");
  // The blanks around a name are trimmed, so a name of blanks alone is empty and refused.
  auto empty = client_->Rename(ctx_, a.node_token, " ");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(CodeOf(empty.error()), 400);
}

TEST_F(ControlRoutesTest, TheTestInterfaceChangesANodesIdAndAddress) {
  const RegisterResponse a = MustLogin("ann@example.com", "ann-pw");
  const RegisterResponse a2 = MustLogin("ann@example.com", "ann-pw");
  const auto reply = ts::Call(*server_, "POST", "/test/node",
                              TestNodeChange{.id = a.node.id, .new_id = 900, .ip = "100.64.9.9"});
  ASSERT_EQ(reply.code, 200) << reply.body;
  // The token still finds the node, so it is tied to the record and not to the number.
  const MapResponse m = MustMap(a.node_token);
  EXPECT_EQ(m.node.id, 900u);
  EXPECT_EQ(m.node.ip, "100.64.9.9");
  // 900 is now taken by the first node, and two nodes may not share an id.
  const auto taken =
      ts::Call(*server_, "POST", "/test/node", TestNodeChange{.id = a2.node.id, .new_id = 900});
  EXPECT_EQ(taken.code, 409);
}

}  // namespace
}  // namespace tarn::controlserver
