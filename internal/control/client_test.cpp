// The control client against tarnex-control in-process: the scripted failure table (status
// codes, error bodies, oversized and empty replies, slow replies) mapped to error kinds and
// texts, the request line and headers it sends, cancellation, and certificate checks.
#include "internal/control/client.h"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/temp_dir_test.h"
#include "tools/control/testing.h"

namespace tarn::control {
namespace {

using controlserver::HttpRequest;
using controlserver::TestFault;
using namespace std::chrono_literals;
namespace ts = controlserver::testing;

// Drops the value of a successful reply and passes a failure's error on, so that calls with
// different reply types fit the one signature of FaultCase::call.
base::Result<void> Void(const auto& r) {
  if (!r) return base::Fail(r.error());
  return {};
}

// What a row expects. The test turns it into separate yes-or-no checks, so kBadReply means an
// error that is neither unauthorized, nor a network error, nor a StatusError.
enum class Want { kOK, kUnauthorized, kStatus, kNetwork, kBadReply };

struct FaultCase {
  std::string label;
  TestFault fault;
  std::function<base::Result<void>(const Client&, const base::Context&)> call;
  Want want;
  std::string text;  // the whole error text; a prefix for kNetwork and kBadReply
  // Compared, like status_text, for kStatus rows alone; other rows leave both at their defaults.
  int code = 0;
  std::string status_text;
  // Checked for each failing row, so the default false also asserts that the error is not
  // ErrUnavailable.
  bool unavailable = false;
};

// The token is a made-up one: the scripted reply comes back in place of the server's own answer,
// as the row that expects success with it shows.
base::Result<void> CallMap(const Client& c, const base::Context& ctx) {
  return Void(c.Map(ctx, "tok", MapRequest{.version = "1.0.0"}));
}
base::Result<void> CallRegister(const Client& c, const base::Context& ctx) {
  return Void(c.Register(ctx, RegisterRequest{.anonymous = true, .device_name = "pc"}));
}
base::Result<void> CallExits(const Client& c, const base::Context& ctx) {
  return Void(c.Exits(ctx, "tok"));
}
// Logout yields no value, so its result fits the signature without Void.
base::Result<void> CallLogout(const Client& c, const base::Context& ctx) {
  return c.Logout(ctx, "tok");
}

TestFault Fault(std::string path, int status, std::string body, std::string type = "") {
  return TestFault{.path = std::move(path),
                   .status = status,
                   .body = std::move(body),
                   .content_type = std::move(type)};
}

std::vector<FaultCase> FaultCases() {
  // 100 bytes more than the 200 that ErrorText keeps, so a missing cut would show in the expected
  // texts.
  const std::string plain300(300, 'e');
  const std::string first200(200, 'e');
  TestFault huge = Fault("/api/v1/map", 200, "{}");
  // One byte past the cap is the smallest body that must be refused; at_limit below is the largest
  // that must pass, and its body must still decode as a record.
  huge.body_bytes = kMaxReplyBytes + 1;
  TestFault at_limit = Fault("/api/v1/map", 200, "{}");
  at_limit.body_bytes = kMaxReplyBytes;
  // The delay has to stay well above both the quick client's 400 ms limit and the 1200 ms bound
  // checked in the test.
  TestFault slow{.path = "/api/v1/map", .delay_ms = 1500};
  // The path in a row's fault must be the one its call requests, since StatusError::path is
  // compared with it. The row with blanks first fixes the order of trimming and cutting: 3 blanks,
  // 300 letters and 2 blanks trim to 300 letters and are cut to 200, whereas cutting first would
  // leave 197. An error body whose "error" is empty counts as plain text and is shown whole.
  return {
      {"401 with an error body", Fault("/api/v1/map", 401, R"({"error":"token refused"})"), CallMap,
       Want::kUnauthorized, "control: unauthorized: token refused"},
      {"403 with an empty body", Fault("/api/v1/map", 403, ""), CallMap, Want::kUnauthorized,
       "control: unauthorized: Forbidden"},
      {"409 on registration", Fault("/api/v1/register", 409, R"({"error":"key taken"})"),
       CallRegister, Want::kStatus, "control: POST /api/v1/register: 409 key taken", 409,
       "key taken"},
      {"429", Fault("/api/v1/map", 429, ""), CallMap, Want::kStatus,
       "control: POST /api/v1/map: 429 Too Many Requests", 429, "Too Many Requests"},
      {"500 with 300 bytes of text", Fault("/api/v1/map", 500, plain300, "text/plain"), CallMap,
       Want::kStatus, "control: POST /api/v1/map: 500 " + first200, 500, first200},
      {"500 with blanks first", Fault("/api/v1/map", 500, " \n\t" + plain300 + "  ", "text/plain"),
       CallMap, Want::kStatus, "control: POST /api/v1/map: 500 " + first200, 500, first200},
      {"500 with an error body whose error is empty", Fault("/api/v1/map", 500, R"({"error":""})"),
       CallMap, Want::kStatus, R"(control: POST /api/v1/map: 500 {"error":""})", 500,
       R"({"error":""})"},
      {"502 with an HTML page",
       Fault("/api/v1/map", 502, "<html><body>proxy error</body></html>", "text/html"), CallMap,
       Want::kStatus, "control: POST /api/v1/map: 502 Bad Gateway", 502, "Bad Gateway"},
      {"503", Fault("/api/v1/map", 503, R"({"error":"down for maintenance"})"), CallMap,
       Want::kStatus, "control: POST /api/v1/map: 503 down for maintenance", 503,
       "down for maintenance", true},
      {"404 page on a GET", Fault("/api/v1/exits", 404, "<!doctype html>", "text/html"), CallExits,
       Want::kStatus, "control: GET /api/v1/exits: 404 Not Found", 404, "Not Found"},
      {"a body over 4 MiB", huge, CallMap, Want::kBadReply,
       "control: POST /api/v1/map: bad reply: "},
      {"a body of exactly 4 MiB", at_limit, CallMap, Want::kOK, ""},
      {"an empty body where a record is expected", Fault("/api/v1/map", 200, ""), CallMap,
       Want::kBadReply, "control: POST /api/v1/map: bad reply: "},
      {"an empty body where none is read", Fault("/api/v1/logout", 200, ""), CallLogout, Want::kOK,
       ""},
      {"a reply slower than the limit", slow, CallMap, Want::kNetwork, "control: POST http://"},
  };
}

// Gives each test a server of its own, so a fault or filter set in one test cannot reach another.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = ts::StartServer();
    // A fatal failure in SetUp makes gtest skip the test body, so the tests may use server_
    // without a check.
    ASSERT_NE(server_, nullptr);
  }
  Client NewTestClient(base::Duration timeout = 5s) {
    return NewClient(server_->URL(), ClientOptions{.timeout = timeout});
  }
  // Held by pointer so that a test can also shut the server down midway with reset().
  std::unique_ptr<controlserver::ControlServer> server_;
};

TEST_F(ClientTest, ScriptedFailuresGiveTheirKindsAndTexts) {
  // The slow reply meets a short limit; the others get time enough for 4 MiB on a busy machine.
  const Client quick = NewTestClient(400ms);
  const Client patient = NewTestClient(20s);
  // The loop keeps the returned vector alive until it ends, so c stays valid throughout.
  for (const FaultCase& c : FaultCases()) {
    SCOPED_TRACE(c.label);
    ts::Script(*server_, c.fault);
    const auto start = std::chrono::steady_clock::now();
    const Client& client = c.fault.delay_ms > 0 ? quick : patient;
    const base::Result<void> r = c.call(client, base::Context::Background());
    if (c.want == Want::kOK) {
      // The streamed text is evaluated only when the check fails, so error() is not touched on a
      // success.
      EXPECT_TRUE(r.has_value()) << r.error().Text();
      continue;
    }
    // Leaves the whole test, not just this row: without an error there is nothing to inspect
    // below.
    ASSERT_FALSE(r.has_value());
    const base::Error& err = r.error();
    // Null when the error carries no StatusError; otherwise it points to the detail of r's error,
    // so it is used only within this round.
    const StatusError* se = base::As<StatusError>(err);
    // Comparing two booleans checks both directions: the kind must be there when the row wants it
    // and absent when it does not.
    EXPECT_EQ(base::Is(err, ErrUnauthorized), c.want == Want::kUnauthorized);
    EXPECT_EQ(base::Is(err, ErrNetwork), c.want == Want::kNetwork);
    EXPECT_EQ(base::Is(err, ErrUnavailable), c.unavailable);
    EXPECT_EQ(se != nullptr, c.want == Want::kStatus);
    if (c.want == Want::kStatus && se != nullptr) {
      EXPECT_EQ(se->code, c.code);
      EXPECT_EQ(se->text, c.status_text);
      EXPECT_EQ(se->path, c.fault.path);
    }
    // These texts go on with details from below the client, such as the server's address, so just
    // their start is fixed.
    if (c.want == Want::kNetwork || c.want == Want::kBadReply) {
      EXPECT_TRUE(err.Text().starts_with(c.text)) << err.Text();
    } else {
      EXPECT_EQ(err.Text(), c.text);
    }
    if (c.want == Want::kNetwork) {
      // 1200 ms lies between the 400 ms limit and the 1500 ms delay: a busy machine gets 800 ms of
      // slack, yet waiting for the reply itself would still fail.
      EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);  // the limit, not the delay
    }
  }
}

// Numbers of a reply outside what a node can use fall back to their defaults as the reply is
// read: a period made of 9,300,000,000 seconds overflows, and a tunnel cannot carry an MTU of 0.
TEST_F(ClientTest, RepliesNumbersOutOfRangeFallBackToTheirDefaults) {
  const Client client = NewTestClient();
  const auto ctx = base::Context::Background();
  struct Case {
    int64_t poll_seconds;
    int64_t want;
  };
  // The edges of the accepted range are 1 and 3600; their neighbours 0 and 3601 give 15. In
  // nanoseconds 9,300,000,000 seconds would be 9.3e18, above the int64 maximum of about 9.22e18.
  const Case polls[] = {{9300000000, 15},          {-5, 15}, {0, 15}, {1, 1}, {3600, 3600},
                        {3601, 15},                {30, 30},
                        {std::numeric_limits<int64_t>::max(), 15}};
  for (const Case& c : polls) {
    SCOPED_TRACE(c.poll_seconds);
    // Doubled braces stand for literal ones in fmt, so 30 gives {"poll_seconds":30}. The other
    // fields are left out, and the reply must decode without them.
    const std::string body = fmt::format(R"({{"poll_seconds":{}}})", c.poll_seconds);
    ts::Script(*server_, Fault("/api/v1/map", 200, body));
    auto map = client.Map(ctx, "tok", MapRequest{.version = "1.0.0"});
    ASSERT_TRUE(map) << map.error().Text();
    EXPECT_EQ(map->poll_seconds, c.want);
    // The same body again as a registration reply, since both records carry the period and must
    // treat it alike.
    ts::Script(*server_, Fault("/api/v1/register", 200, body));
    auto reg = client.Register(ctx, RegisterRequest{.anonymous = true, .device_name = "pc"});
    ASSERT_TRUE(reg) << reg.error().Text();
    EXPECT_EQ(reg->poll_seconds, c.want);
  }
  // 576 is the smallest value kept, and 0 stands for a refused one. 4294968716 is 2^32 + 1420:
  // narrowed to 32 bits before the check it would pass as 1420, so the range must be tested on the
  // full 64-bit number.
  const std::pair<int64_t, int64_t> mtus[] = {{1420, 1420}, {576, 576}, {575, 0},
                                              {65536, 0},   {4294968716, 0}, {-1, 0}};
  for (const auto& [mtu, want] : mtus) {
    SCOPED_TRACE(mtu);
    ts::Script(*server_, Fault("/api/v1/exits/connect", 200, fmt::format(R"({{"mtu":{}}})", mtu)));
    auto exit = client.ExitConnect(ctx, "tok", 1);
    ASSERT_TRUE(exit) << exit.error().Text();
    EXPECT_EQ(exit->mtu, want);
  }
}

TEST_F(ClientTest, SendsOneSlashPathsAndTheProtocolHeaders) {
  // Guards seen, which the filter fills while the server handles a request and the test reads from
  // its own thread.
  std::mutex mu;
  std::vector<HttpRequest> seen;
  // The filter holds mu and seen by reference, so no request may arrive once the test body has
  // returned. The empty action lets the request go on to the server.
  server_->Http().AddFilter([&](const HttpRequest& r) {
    std::lock_guard lock(mu);
    seen.push_back(r);
    return controlserver::FilterAction{};
  });
  // The extra slashes must be dropped from the base URL; otherwise the paths seen below would
  // start with several slashes.
  const Client client = NewClient(server_->URL() + "///");
  EXPECT_EQ(client.BaseURL(), server_->URL());
  const auto ctx = base::Context::Background();
  // Requests with an unknown token are refused before their body is read: real tokens.
  auto node_token = [&] {
    auto reg = client.Register(ctx, RegisterRequest{.anonymous = true,
                                                    .device_name = "pc",
                                                    .public_key = ts::NewPublicKey()});
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
    // lambda returns a string.
    EXPECT_TRUE(reg) << reg.error().Text();
    return reg ? reg->node_token : "";
  };
  const std::string first = node_token();
  // LogoutAnonymous is sent with the first token, so the later PutBackupKey gets one that does not
  // depend on what that logout does.
  const std::string second = node_token();
  {
    // Forgets the two registrations made for the tokens, so the indexes below count from Exits.
    // The block frees the lock before the next calls; holding it would leave the filter waiting
    // and the calls without an answer.
    std::lock_guard lock(mu);
    seen.clear();
  }
  (void)client.Exits(ctx, first);
  (void)client.Register(ctx, RegisterRequest{.anonymous = true, .device_name = "pc"});
  (void)client.Logout(ctx, "tok-2");
  (void)client.LogoutAnonymous(ctx, first);
  (void)client.PutBackupKey(ctx, second, "k", "pc");

  std::lock_guard lock(mu);
  // Fatal, because the indexes 0 to 4 below rely on it.
  ASSERT_EQ(seen.size(), 5u);
  for (const HttpRequest& r : seen) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(r.Header("content-type"), "application/json");
    EXPECT_EQ(r.Header("accept"), "application/json");
  }
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/api/v1/exits");
  EXPECT_EQ(seen[0].Header("authorization"), "Bearer " + first);
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[1].path, "/api/v1/register");
  EXPECT_EQ(seen[1].Header("authorization"), "");  // its token travels in the body
  EXPECT_EQ(seen[2].method, "POST");
  EXPECT_EQ(seen[2].path, "/api/v1/logout");
  EXPECT_EQ(seen[2].body, "");  // the plain logout has no body
  EXPECT_EQ(seen[3].body, R"({"anonymous":true})");
  EXPECT_EQ(seen[4].method, "PUT");
  EXPECT_EQ(seen[4].path, "/api/v1/backup/key");
  // Compared as text, so the order of the fields counts as well as their values.
  EXPECT_EQ(seen[4].body, R"({"key":"k","name":"pc"})");
}

TEST_F(ClientTest, ACancelledContextEndsTheRequestAtOnce) {
  // Neither the 5 s delay nor the client's 10 s limit can end the request within the 2 s allowed
  // below; that leaves the cancellation.
  ts::Script(*server_, TestFault{.path = "/api/v1/map", .delay_ms = 5000});
  const Client client = NewTestClient(10s);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([cancel = cancel] {
    // Gives the request time to get under way, so that the cancellation meets a transfer in
    // progress.
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = client.Map(ctx, "tok", MapRequest{});
  // Joined before the first ASSERT: returning from the test with the thread still joinable would
  // end the process through std::terminate.
  canceller.join();
  ASSERT_FALSE(r.has_value());
  // The error must match both kinds: a caller can treat it as a network failure or tell that it
  // was cancelled.
  EXPECT_TRUE(base::Is(r.error(), ErrNetwork));
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(ClientTest, AContextDeadlineShorterThanTheLimitWins) {
  ts::Script(*server_, TestFault{.path = "/api/v1/map", .delay_ms = 5000});
  // 200 ms is the shortest of the three times, below the 5 s delay and the client's 10 s limit, so
  // the error must name the context's deadline.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  base::CancelOnExit end(cancel);
  auto r = NewTestClient(10s).Map(ctx, "tok", MapRequest{});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded)) << r.error().Text();
}

TEST_F(ClientTest, NoServerIsANetworkError) {
  // Copied out first, because the server is gone after the reset and its address is still needed.
  const std::string url = server_->URL();
  server_.reset();
  auto r = NewClient(url).Map(base::Context::Background(), "tok", MapRequest{});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrNetwork));
  // No reply came, so there is no code to report.
  EXPECT_EQ(base::As<StatusError>(r.error()), nullptr);
}

TEST(StatusErrorTest, OnlyCode503IsUnavailable) {
  // Fills the fields in order: method, path, code, text. No server is needed, as ToError works on
  // these values alone.
  const auto make = [](int code) {
    return StatusError{"POST", "/api/v1/map", code, "x"}.ToError();
  };
  EXPECT_TRUE(base::Is(make(503), ErrUnavailable));
  EXPECT_FALSE(base::Is(make(502), ErrUnavailable));
  EXPECT_FALSE(base::Is(make(500), ErrUnavailable));
  EXPECT_EQ(make(502).Text(), "control: POST /api/v1/map: 502 x");
}

TEST(ErrorTextTest, CodeWithoutReasonPhraseGivesEmptyText) {
  // 599 has no reason phrase to fall back on, so an empty body and a markup body both end in an
  // empty text. With 418 the blanks trim to nothing and the phrase is used.
  EXPECT_EQ(ErrorText(599, ""), "");
  EXPECT_EQ(ErrorText(599, "<p>"), "");
  EXPECT_EQ(ErrorText(418, "   "), "I'm a teapot");
}

// A self-signed certificate for 127.0.0.1, written as PEM files into dir.
void MakeCertificate(const std::filesystem::path& dir) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // The field counts from zero, so 2 means X.509 version 3, which extensions require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Offsets in seconds from now: valid since an hour ago and for a day to come.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer equal to subject, together with signing by its own key below, makes the certificate
  // self-signed.
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  // A client that connects to an IP address looks for an IP entry here; a DNS entry with the same
  // digits would not match.
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1");
  X509_add_ext(x, san, -1);
  // X509_add_ext stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(san);
  // Signed last, because the signature covers the fields and the extension set above.
  X509_sign(x, key, EVP_sha256());
  FILE* f = std::fopen((dir / "cert.pem").c_str(), "w");
  PEM_write_X509(f, x);
  std::fclose(f);
  f = std::fopen((dir / "key.pem").c_str(), "w");
  // No cipher is given, so the key is written unencrypted and the server can load it without a
  // passphrase.
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(x);
  EVP_PKEY_free(key);
}

TEST(ClientTlsTest, ChecksTheServerCertificate) {
  // Declared before the server, so it is destroyed after it and the certificate files outlast
  // their user.
  const base::TempDir dir("tarn-control-tls");
  MakeCertificate(dir.Path());
  auto server = ts::StartServer({"--tls-cert", dir / "cert.pem", "--tls-key", dir / "key.pem"});
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(server->URL().starts_with("https://"));
  // Both registrations can share this request and its key: the first fails at the certificate
  // check, before any request is sent.
  const RegisterRequest req{.anonymous = true,
                            .device_name = "pc",
                            .public_key = ts::NewPublicKey(),
                            .os = "windows",
                            .version = "1"};

  // Without ca_file the client has no reason to trust the self-signed certificate. The text must
  // mention the certificate, so that a user can tell this from an unreachable server.
  auto untrusted = NewClient(server->URL()).Register(base::Context::Background(), req);
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_TRUE(base::Is(untrusted.error(), ErrNetwork));
  EXPECT_NE(untrusted.error().Text().find("certificate"), std::string::npos)
      << untrusted.error().Text();

  // The self-signed certificate is its own issuer, so naming it as the CA file is enough for the
  // check to pass.
  auto trusted = NewClient(server->URL(), {.ca_file = dir / "cert.pem"})
                     .Register(base::Context::Background(), req);
  EXPECT_TRUE(trusted.has_value()) << trusted.error().Text();
}

}  // namespace
}  // namespace tarn::control
