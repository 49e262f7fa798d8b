/*
 * Runs registration against a control server fixture and a temporary state folder, then compares
 * three things: the requests the server saw, the State returned and the State read back from disk.
 * Account and Anonymous build the two usual configurations, which tests alter to take one value
 * away. Many tests register more than once in the same folder, so the State saved by one call is
 * the input of the next. Forget clears the recorded requests between such steps, so indices and
 * counts refer to the latest step alone, and Script makes the server give a chosen reply where the
 * fixture's normal answer would not do.
 */
#include "internal/client/register.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/temp_dir_test.h"
#include "internal/client/control_fixture.h"
#include "internal/client/host.h"
#include "internal/client/test_support.h"
#include "internal/control/client.h"
#include "internal/control/errors.h"
#include "internal/version/version.h"

namespace tarn::client {
namespace {

using testing::ControlFixture;
using testing::kEmail;
using testing::kPassword;
using testing::ModeOf;

// Google Test builds a new fixture object for each test, so neither saved files nor recorded
// requests carry over from one test to another.
class Registration : public ::testing::Test {
 protected:
  Config Account(std::string device = "pc1") {
    Config cfg;
    cfg.state_dir = dir_.String();
    cfg.server_url = control_.URL();
    cfg.email = kEmail;
    cfg.password = kPassword;
    cfg.device_name = std::move(device);
    return cfg;
  }
  // Without e-mail, password and token, this configuration would make Login fail with
  // ErrNoCredentials; it is meant for RegisterAnonymous.
  Config Anonymous() {
    Config cfg;
    cfg.state_dir = dir_.String();
    cfg.server_url = control_.URL();
    cfg.device_name = "pc1";
    return cfg;
  }
  // Reads the file again instead of trusting the returned State, so a value that was set but not
  // written shows up. It uses EXPECT because ASSERT can only be used in functions that return
  // void.
  State Saved() {
    auto st = LoadState(dir_.String());
    EXPECT_TRUE(st) << st.error().Text();
    return st ? *st : State{};
  }
  // The State stores only the private key, so the public half is derived here to compare it with
  // what a request carried.
  std::string PublicKeyOf(const State& st) {
    return keys::ParsePrivateKey(st.private_key)->Public().String();
  }

  base::TempDir dir_;
  ControlFixture control_;
  const base::Context ctx_ = base::Context::Background();
};

TEST_F(Registration, LoginWithoutCredentialsSendsAndSavesNothing) {
  struct Case {
    std::string server, email, password, token;
  };
  // Each case lacks something different: the password, the e-mail, the server for an account, the
  // server for a token, and last any credentials at all. No State is saved in the folder, so a
  // missing server URL cannot be filled in from there.
  for (const Case& c : {Case{"url", std::string(kEmail), "", ""},
                        Case{"url", "", std::string(kPassword), ""},
                        Case{"", std::string(kEmail), std::string(kPassword), ""},
                        Case{"", "", "", "node-token"}, Case{"url", "", "", ""}}) {
    Config cfg;
    cfg.state_dir = dir_.String();
    cfg.server_url = c.server.empty() ? "" : control_.URL();
    cfg.email = c.email;
    cfg.password = c.password;
    cfg.node_token = c.token;
    auto st = Login(ctx_, cfg);
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), ErrNoCredentials)) << st.error().Text();
  }
  // The message has to mention the URL, since in the third and fourth cases that is the only thing
  // missing.
  EXPECT_NE(std::string(ErrNoCredentials.text).find("URL"), std::string::npos);
  // Checked once after the loop, so it covers all five cases: the refusal comes before any request
  // and before any file is written.
  EXPECT_TRUE(control_.Seen().empty());
  EXPECT_FALSE(testing::Exists(dir_ / "state.json"));
}

TEST_F(Registration, AccountLoginRegistersAndSaves) {
  auto st = Login(ctx_, Account());
  ASSERT_TRUE(st) << st.error().Text();

  const auto seen = control_.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/v1/register");
  EXPECT_EQ(seen[0].token, "");  // the token travels in the body, never as a header
  const control::RegisterRequest req = seen[0].Register();
  EXPECT_EQ(req.email, kEmail);
  EXPECT_EQ(req.password, kPassword);
  EXPECT_EQ(req.device_name, "pc1");
  EXPECT_EQ(req.os, HostOS());
  EXPECT_EQ(req.version, ProgramVersion());
  // HasKey tells an absent field from an empty one, which the decoded request cannot show.
  EXPECT_FALSE(seen[0].HasKey("node_token"));  // a fresh install has none
  EXPECT_FALSE(seen[0].HasKey("anonymous"));

  const State saved = Saved();
  // Ties the two sides together: the key the server registered must be the one whose private half
  // was saved, or the node could not prove itself later.
  EXPECT_EQ(req.public_key, PublicKeyOf(saved));
  EXPECT_EQ(saved.server_url, control_.URL());
  EXPECT_EQ(saved.email, kEmail);
  EXPECT_FALSE(saved.anonymous);
  EXPECT_FALSE(saved.node_token.empty());
  EXPECT_NE(saved.node_id, 0u);
  EXPECT_TRUE(saved.node_ip.starts_with("100.")) << saved.node_ip;
  EXPECT_FALSE(saved.network_cidr.empty());
  EXPECT_EQ(saved.relay_token.size(), 32u);
  EXPECT_EQ(saved.tarn_id.size(), 9u);
  EXPECT_EQ(st->node_token, saved.node_token);
  // The file holds the private key and the tokens, so only its owner may read it, and only the
  // owner may enter the folder.
  EXPECT_EQ(ModeOf(dir_ / "state.json"), 0600u);
  EXPECT_EQ(ModeOf(dir_.String()), 0700u);
}

TEST_F(Registration, LoginOverAnEarlierStateKeepsTheNodeAndTheFeatures) {
  // The earlier node comes from a real registration, so the server knows its token and can
  // recognise the node at login.
  auto anon = RegisterAnonymous(ctx_, std::nullopt, Anonymous());
  ASSERT_TRUE(anon) << anon.error().Text();
  State earlier = *anon;
  // These settings are not part of a registration reply. They survive only because Login starts
  // from the loaded State and ApplyRegister leaves them untouched.
  earlier.remote_on = true;
  earlier.via = 8;
  earlier.update.automatic = true;
  earlier.services = {{.name = "web", .port = 8080}};
  ASSERT_TRUE(earlier.Save(dir_.String()));
  control_.Forget();

  // With no device name and no server URL configured, both have to come from the saved State.
  Config cfg = Account("");
  cfg.server_url.clear();  // the saved server
  auto st = Login(ctx_, cfg);
  ASSERT_TRUE(st) << st.error().Text();
  const auto seen = control_.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Register().node_token, earlier.node_token);
  EXPECT_EQ(seen[0].Register().device_name, "pc1");  // the saved name
  EXPECT_EQ(seen[0].Register().public_key, PublicKeyOf(earlier));

  const State saved = Saved();
  EXPECT_EQ(saved.node_id, earlier.node_id);
  EXPECT_EQ(saved.tarn_id, earlier.tarn_id);
  EXPECT_FALSE(saved.anonymous);
  EXPECT_EQ(saved.email, kEmail);
  // The node stays the same but its token is replaced, so the reply's token must be stored; the
  // earlier one was good only for the request.
  EXPECT_NE(saved.node_token, earlier.node_token);
  EXPECT_TRUE(saved.remote_on);
  EXPECT_EQ(saved.via, 8u);
  EXPECT_TRUE(saved.update.automatic);
  ASSERT_EQ(saved.services.size(), 1u);
}

TEST_F(Registration, LoginWithANodeTokenAlone) {
  auto first = Login(ctx_, Account());
  ASSERT_TRUE(first);
  control_.Forget();

  // No server URL is given here: it comes from the State that the first login saved, while the
  // token has to be in the configuration to count as a credential.
  Config cfg;
  cfg.state_dir = dir_.String();
  cfg.node_token = first->node_token;
  auto st = Login(ctx_, cfg);
  ASSERT_TRUE(st) << st.error().Text();
  const auto seen = control_.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Register().node_token, first->node_token);
  // The loaded State still has the account's e-mail. A token login must leave it out of the
  // request all the same.
  EXPECT_FALSE(seen[0].HasKey("email"));
  EXPECT_FALSE(seen[0].HasKey("password"));
  EXPECT_EQ(Saved().node_id, first->node_id);
}

TEST_F(Registration, ControlServerErrorsComeBackAsTheClientGivesThem) {
  Config cfg = Account();
  cfg.password = "wrong";
  auto st = Login(ctx_, cfg);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("control: ")) << st.error().Text();
  // EnsureKey has already made a key pair by now, but only in memory; a refused login leaves no
  // trace on disk.
  EXPECT_FALSE(testing::Exists(dir_ / "state.json"));
}

// Replies the server is made to give, and what the State takes from them.
TEST_F(Registration, ApplyRegisterFollowsTheReply) {
  // The values differ from those in the scripted reply, so each check below shows whether the old
  // or the new one was kept.
  State before;
  before.server_url = control_.URL();
  before.private_key = "yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=";
  before.node_token = "nt-1";
  before.tarn_id = "111222333";
  before.via = 9;
  ASSERT_TRUE(before.Save(dir_.String()));

  control::RegisterResponse reply{
      .node_token = "nt-2",
      .email = "other@example.com",
      .node = {.id = 12, .ip = "100.64.0.12"},
      .network = {.id = 2, .name = "Office", .cidr = "100.64.0.0/10"},
      .peers = {{.id = 13, .name = "pc13"}},
      .relay = {.addr = "127.0.0.1:3478", .token = "00112233445566778899aabbccddeeff"},
      .poll_seconds = 20,
      .plan = {.tier = std::string(control::kAnonymousTier)}};
  control_.Script("/api/v1/register", 200, base::json::Encode(reply));
  auto st = Login(ctx_, Account());
  ASSERT_TRUE(st) << st.error().Text();
  State saved = Saved();
  EXPECT_TRUE(saved.anonymous);
  EXPECT_EQ(saved.email, "");  // although one was sent and one came back
  EXPECT_EQ(saved.tarn_id, "111222333");  // the reply had none
  EXPECT_EQ(saved.node_id, 12u);
  EXPECT_EQ(saved.network_name, "Office");
  EXPECT_EQ(saved.relay_addr, "127.0.0.1:3478");
  EXPECT_EQ(saved.poll_seconds, 20);
  ASSERT_EQ(saved.peers.size(), 1u);
  // The reply says nothing about `via`, so the value from before the login is still there.
  EXPECT_EQ(saved.via, 9u);

  // The same reply with another tier and a Tarn ID. The e-mail passes through three values: empty
  // in the saved State, the configured one during Login, and finally the one from the reply.
  reply.plan.tier = "free";
  reply.node.tarn_id = "444555666";
  control_.Script("/api/v1/register", 200, base::json::Encode(reply));
  ASSERT_TRUE(Login(ctx_, Account()));
  saved = Saved();
  EXPECT_FALSE(saved.anonymous);
  EXPECT_EQ(saved.email, "other@example.com");
  EXPECT_EQ(saved.tarn_id, "444555666");
}

TEST_F(Registration, AnonymousRegistrationAndItsRetries) {
  // Passing no State makes each call load the folder. It is empty now, so this is a new node; the
  // calls further down start from what the previous one saved.
  auto first = RegisterAnonymous(ctx_, std::nullopt, Anonymous());
  ASSERT_TRUE(first) << first.error().Text();
  auto seen = control_.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].Register().anonymous);
  EXPECT_FALSE(seen[0].HasKey("node_token"));
  EXPECT_FALSE(seen[0].HasKey("email"));
  EXPECT_TRUE(first->anonymous);
  EXPECT_EQ(first->tarn_id.size(), 9u);
  EXPECT_EQ(Saved().node_token, first->node_token);

  // The same anonymous node registers again with its token.
  control_.Forget();
  auto again = RegisterAnonymous(ctx_, std::nullopt, Anonymous());
  ASSERT_TRUE(again);
  EXPECT_EQ(control_.Seen()[0].Register().node_token, first->node_token);
  EXPECT_EQ(again->tarn_id, first->tarn_id);

  // A refused token (the server removed the node): the second request registers a new node
  // without it.
  ASSERT_TRUE(control::NewClient(control_.URL()).Logout(ctx_, again->node_token));
  // Also drops the logout request from the record, so the count of two below is registrations
  // alone.
  control_.Forget();
  auto renewed = RegisterAnonymous(ctx_, std::nullopt, Anonymous());
  ASSERT_TRUE(renewed) << renewed.error().Text();
  seen = control_.Seen();
  // The first round sends the saved token and gets a refusal, the second goes without it. Had the
  // token been kept, both rounds would fail the same way.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Register().node_token, again->node_token);
  EXPECT_FALSE(seen[1].HasKey("node_token"));

  // A key conflict: the second request carries a new key pair.
  control_.Forget();
  control_.Script("/api/v1/register", 409, R"({"error":"key taken"})");
  auto rekeyed = RegisterAnonymous(ctx_, std::nullopt, Anonymous());
  ASSERT_TRUE(rekeyed) << rekeyed.error().Text();
  seen = control_.Seen();
  // The script answers one request, so the second round reaches the fixture's normal answer and
  // succeeds.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[1].Register().public_key, seen[0].Register().public_key);
  // The pair that was saved must be the one from the accepted round, not the one that caused the
  // conflict.
  EXPECT_EQ(seen[1].Register().public_key, PublicKeyOf(Saved()));
}

TEST_F(Registration, AnonymousRegistrationFailures) {
  // Two conflicts in a row.
  control_.Script("/api/v1/register", 409, R"({"error":"key taken"})", 2);
  // The script covers two requests here, so both rounds meet a conflict. The caller gets the
  // general registration error and not the server's 409.
  auto twice = RegisterAnonymous(ctx_, std::nullopt, Anonymous());
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Text(), "could not register this PC");
  EXPECT_EQ(control_.Seen().size(), 2u);

  // Any other failure ends at once.
  control_.Forget();
  control_.Script("/api/v1/register", 503, R"({"error":"maintenance"})");
  auto down = RegisterAnonymous(ctx_, std::nullopt, Anonymous());
  ASSERT_FALSE(down);
  // The client's own error kind comes through unchanged, so a caller can tell an unavailable
  // server from a refusal.
  EXPECT_TRUE(base::Is(down.error(), control::ErrUnavailable)) << down.error().Text();
  EXPECT_EQ(control_.Seen().size(), 1u);

  // A 401 without a token to blame is not retried either.
  control_.Forget();
  control_.Script("/api/v1/register", 401, R"({"error":"closed"})");
  // The earlier attempts saved nothing, so there is no token to send and the 401 cannot be put
  // down to one.
  EXPECT_FALSE(RegisterAnonymous(ctx_, std::nullopt, Anonymous()));
  EXPECT_EQ(control_.Seen().size(), 1u);

  Config nowhere;
  nowhere.state_dir = dir_.String();
  auto none = RegisterAnonymous(ctx_, std::nullopt, nowhere);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no control server to register with");
  // Holds for all four failures above, since a State is written only after an accepted
  // registration.
  EXPECT_FALSE(testing::Exists(dir_ / "state.json"));
}

TEST_F(Registration, AnonymousRegistrationOfAGivenState) {
  // An account's State given to register anonymously: its token is not the anonymous
  // node's, so it is not sent; the given State's keys go along.
  State given;
  // `anonymous` stays false in this State, and that flag alone decides that the token is withheld.
  given.server_url = control_.URL();
  given.node_token = "account-token";
  given.device_name = "kept";
  given.update.automatic = true;
  Config cfg = Anonymous();
  // With both cleared, the server and the device name can only come from the given State.
  cfg.server_url.clear();
  cfg.device_name.clear();
  auto st = RegisterAnonymous(ctx_, given, cfg);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_FALSE(control_.Seen()[0].HasKey("node_token"));
  EXPECT_EQ(control_.Seen()[0].Register().device_name, "kept");
  EXPECT_TRUE(Saved().update.automatic);
}

// A registration whose State cannot be saved gives that State with its error, and the next
// attempt from it is the same node again, with the same key pair and its token.
TEST_F(Registration, ARegistrationThatCannotBeSavedIsTheSameNodeNextTime) {
  // A folder where the temporary file should go: the write fails as on a full disk.
  std::filesystem::create_directories(dir_ / "state/state.json.tmp");
  // The directory sits where the temporary file belongs, so loading finds no State and
  // registration goes ahead; only the final save fails.
  Config cfg = Anonymous();
  cfg.state_dir = dir_ / "state";
  auto first = RegisterAnonymous(ctx_, std::nullopt, cfg);
  ASSERT_FALSE(first);
  EXPECT_TRUE(base::Is(first.error(), ErrStateNotSaved)) << first.error().Text();
  EXPECT_TRUE(first.error().Text().starts_with("cannot save the state: ")) << first.error().Text();
  const State* unsaved = UnsavedRegistration(first.error());
  ASSERT_NE(unsaved, nullptr);
  EXPECT_TRUE(unsaved->anonymous);
  EXPECT_FALSE(unsaved->node_token.empty());
  // An error of another kind carries no State, and the lookup must say so with null.
  EXPECT_EQ(UnsavedRegistration(base::Error("another failure")), nullptr);

  control_.Forget();
  // A copy, because `unsaved` points into the error held by `first`.
  const State kept = *unsaved;
  // A folder that can be written and has no State in it: the node can be recognised only through
  // the State passed in.
  cfg.state_dir = dir_.String();
  auto again = RegisterAnonymous(ctx_, kept, cfg);
  ASSERT_TRUE(again) << again.error().Text();
  const auto seen = control_.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Register().node_token, kept.node_token);
  EXPECT_EQ(seen[0].Register().public_key, PublicKeyOf(kept));
  EXPECT_EQ(again->node_id, kept.node_id);
  EXPECT_EQ(again->tarn_id, kept.tarn_id);
  EXPECT_EQ(Saved().node_id, kept.node_id);

  // An account login starts from a given State the same way.
  control_.Forget();
  // The folder now holds a State too, but a given one takes its place and the folder is not read.
  auto joined = Login(ctx_, Account(), *again);
  ASSERT_TRUE(joined) << joined.error().Text();
  EXPECT_EQ(control_.Seen()[0].Register().node_token, again->node_token);
  EXPECT_EQ(joined->node_id, kept.node_id);
}

TEST(DeviceName, FallsBackToTheHostNameThenToDevice) {
  // The three inputs are a usable name, a lookup that succeeded with an empty name, and a lookup
  // that failed; the last two must end the same way.
  EXPECT_EQ(HostnameOr(std::string("pc1")), "pc1");
  EXPECT_EQ(HostnameOr(std::string("")), "device");
  EXPECT_EQ(HostnameOr(base::Fail(base::Error("hostname: no"))), "device");
}

// Runs fn in a child process with a host name of its own: 0 when fn held, 1 when it did not,
// 2 when this machine gives no namespace for it.
int WithHostname(const std::string& name, bool (*fn)()) {
  // The host name belongs to the process's UTS namespace. Changing it in a child leaves the test
  // process and the machine with their own.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The order matters: sethostname runs only if unshare has succeeded, otherwise a privileged
    // run would rename the machine itself.
    const bool ok = ::unshare(CLONE_NEWUTS) == 0 && ::sethostname(name.data(), name.size()) == 0;
    ::_exit(ok ? (fn() ? 0 : 1) : 2);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status and counts as a failed check, not as a missing
  // namespace.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

TEST(DeviceName, HostNameLosesATrailingDotLocal) {
  // A check that always holds tries the namespace first, so 2 here can only mean that the setup
  // failed, for instance for lack of privileges.
  if (WithHostname("x", [] { return true; }) == 2) GTEST_SKIP() << "no UTS namespace here";
  // Only a lower-case ".local" at the end is cut: "pc1.LOCAL" stays whole, and so does "local",
  // which has no dot before it.
  EXPECT_EQ(WithHostname("pc1.local", [] { return *OSHostname() == "pc1"; }), 0);
  EXPECT_EQ(WithHostname("pc1.LOCAL", [] { return *OSHostname() == "pc1.LOCAL"; }), 0);
  EXPECT_EQ(WithHostname("local", [] { return *OSHostname() == "local"; }), 0);
}

}  // namespace
}  // namespace tarn::client
