// The local API's routes against a real daemon (with the features this build has) and our
// control server in-process, over real HTTP.
#include "internal/base/temp_dir_test.h"
#include "internal/client/localapi/routes.h"
#include "internal/client/user_text.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/client/localapi/client.h"
#include "internal/client/localapi/fixture.h"
#include "internal/client/localapi/records.h"
#include "internal/client/localapi/server.h"
#include "internal/client/localapi/testing.h"
#include "internal/client/remote/control.h"
#include "internal/client/test_support.h"
#include "internal/platform/display_session.h"
#include "internal/platform/other_account_testing.h"
#include "internal/remote/proto.h"

namespace tarn::client {
namespace {

using namespace std::chrono_literals;
using testing::HeaderOf;
using testing::Response;

using testing::kJSON;

class LocalAPIRoutes : public testing::LocalAPIFixture {
 protected:
  std::optional<Response> Send(std::string_view method, std::string_view target,
                               std::string_view body = {},
                               std::vector<std::string> headers = kJSON) {
    return testing::Fetch(addr_, method, target, std::move(headers), body);
  }

  // A member's text (a JSON text as it is, anything else as JSON).
  static std::string Field(const boost::json::value& v) {
    return v.is_string() ? std::string(v.as_string()) : base::json::Write(v);
  }

  // The error text of a body that is an error record; empty for any other.
  static std::string ErrorOf(std::string_view body) {
    auto v = base::json::Parse(body);
    if (!v || !v->is_object() || !v->as_object().contains("error")) return {};
    return Field(v->as_object().at("error"));
  }

  // The reply's body as JSON.
  static boost::json::value JSONOf(const Response& r) {
    auto v = base::json::Parse(r.body());
    EXPECT_TRUE(v) << r.body();
    return v ? *v : boost::json::value();
  }

  void LogIn() {
    auto r = Send("POST", "/login",
                  R"({"email": "ann@example.com", "password": "correct horse"})");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->result_int(), 200) << r->body();
  }
};

// Every route of the table, in its order: the daemon's own, each feature's at its place
// (those this build lacks answering that they are missing), the page's files last.
TEST_F(LocalAPIRoutes, TheTableHasEveryRouteInOrder) {
  auto d = Daemon::New(std::nullopt, MakeConfig());
  Router router;
  DaemonTestAccess::AddLocalAPIRoutes(*d, router);
  const std::vector<std::string> want = {
      "GET /status",           "POST /login",           "POST /logout",
      "POST /up",              "POST /down",            "GET /exits",
      "POST /exit",            "POST /via",             "POST /share",
      "POST /services/add",    "POST /services/remove", "POST /fileshare",
      "POST /remote",          "POST /remote/pin",      "POST /remote/unattended",
      "POST /remote/agent",    "POST /remote/connect",  "GET /remote/view",
      "POST /rename",          "GET /update",           "POST /update/check",
      "POST /update/install",  "GET /debug/stacks",     "POST /update/auto",
      "GET /backup",           "POST /backup/settings", "POST /backup/store",
      "POST /backup/run",      "POST /backup/cancel",   "GET /backup/sources",
      "GET /backup/snapshots", "GET /backup/browse",    "POST /backup/restore",
      "POST /backup/alert/ack", "GET /antivirus",       "POST /antivirus/check",
      "POST /antivirus/run",   "POST /antivirus/auto",  "POST /stop",
      "GET /vault/{file}",     "GET /logo-white.png",   "GET /favicon.ico",
      "GET /",
  };
  EXPECT_EQ(router.Patterns(), want);
  d->Stop();
}

// Another account of this PC may look at the views, without the PIN, and do nothing else; the
// user signed in at the screen (named by the display settings here) may do everything. Both
// are the account nobody, calling from a process of its own.
TEST_F(LocalAPIRoutes, WhoCallsDecidesWhatItMayDo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to call as another account";
  base::TempDir settings;
  const std::string registry = settings / "registry.json";
  ::setenv("TARN_REGISTRY", registry.c_str(), 1);
  Start();
  ::unsetenv("TARN_REGISTRY");
  LogIn();
  auto on = Send("POST", "/remote", R"({"enabled": true})");
  ASSERT_TRUE(on && on->result_int() == 200);
  const std::string pin = daemon_->Status().remote.pin;
  const uint16_t port = static_cast<uint16_t>(std::stoi(addr_.substr(addr_.rfind(':') + 1)));
  // One request as the other account: its status code and body.
  auto as_other = [&](std::string_view method, std::string_view target,
                      std::string_view body = {}) -> std::pair<int, std::string> {
    std::vector<std::string> headers = kJSON;
    headers.push_back("Connection: close");
    const std::string answer = platform::testing::CallAsOtherAccount(
        port, testing::Request(method, target, headers, body));
    // "HTTP/1.1 200 OK", the headers, a blank line, the body (the server closes after it).
    const size_t end = answer.find("\r\n\r\n");
    if (!answer.starts_with("HTTP/1.1 ") || end == std::string::npos) return {0, answer};
    return {std::stoi(answer.substr(9, 3)), answer.substr(end + 4)};
  };

  struct Case {
    std::string_view method, target, body;
    int other;  // the answer to another account; the screen's user gets what root gets
  } cases[] = {
      {"GET", "/status", "", 200},
      {"GET", "/backup", "", 200},
      {"GET", "/update", "", 200},
      {"GET", "/", "", 200},
      {"GET", "/backup/sources", "", 403},
      {"GET", "/backup/browse?snapshot=1-abcd", "", 403},
      {"GET", "/remote/view", "", 403},
      {"POST", "/remote/pin", "", 403},
      {"POST", "/remote", R"({"enabled": true})", 403},
      {"POST", "/remote/agent", R"({"port": 5000, "token": "00112233445566778899aabbccddeeff"})",
       403},
      {"POST", "/backup/settings", R"({"enabled": false})", 403},
      {"POST", "/stop", "", 403},
  };
  for (const Case& c : cases) {
    const auto [code, body] = as_other(c.method, c.target, c.body);
    EXPECT_EQ(code, c.other) << c.method << " " << c.target << ": " << body;
    if (c.other == 403) {
      EXPECT_EQ(ErrorOf(body), kOnlyOwners) << c.target;
    }
  }
  // The views without their secrets: remote control is on, and its PIN is not there.
  const auto [code, status] = as_other("GET", "/status");
  ASSERT_EQ(code, 200) << status;
  const auto remote = base::json::Parse(status).value().at("remote");
  EXPECT_EQ(remote.at("enabled"), true);
  EXPECT_EQ(remote.as_object().if_contains("pin"), nullptr) << status;
  EXPECT_EQ(daemon_->Status().remote.pin, pin) << "a refused call made a new PIN";

  // The same account as the user at the screen.
  ASSERT_TRUE(platform::Registry(registry).WriteString(platform::kTarnKey,
                                                       platform::kDisplayValue, ":99"));
  ASSERT_TRUE(platform::Registry(registry).WriteString(platform::kTarnKey, platform::kUserValue,
                                                       "nobody"));
  std::this_thread::sleep_for(2100ms);  // the display's user is asked again after 2 s
  for (const Case& c : cases) {
    if (c.target == "/stop" || c.target == "/remote/view") continue;
    const auto [code, body] = as_other(c.method, c.target, c.body);
    const auto mine = Send(c.method, c.target, c.body);
    ASSERT_TRUE(mine);
    EXPECT_EQ(code, mine->result_int()) << c.method << " " << c.target << ": " << body;
    EXPECT_NE(code, 403) << c.target;
  }
  const auto [again, seen] = as_other("GET", "/status");
  EXPECT_EQ(Field(base::json::Parse(seen).value().at("remote").at("pin")).size(), 6u) << seen;
}

TEST_F(LocalAPIRoutes, StatusIsTheDaemonsRecordAsJSON) {
  Start();
  auto r = Send("GET", "/status", {}, {"Host: 127.0.0.1"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_int(), 200);
  EXPECT_EQ(HeaderOf(*r, "Content-Type"), "application/json");
  EXPECT_EQ(r->body(), base::json::Encode(daemon_->Status()) + "\n");
  const auto v = JSONOf(*r);
  EXPECT_EQ(Field(v.at("state")), "needs_login");
  EXPECT_EQ(v.at("logged_in"), false);
  EXPECT_TRUE(v.at("peers").is_null());
  auto head = testing::Fetch(addr_, "HEAD", "/status");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->result_int(), 200);
  EXPECT_EQ(head->body(), "");
}

TEST_F(LocalAPIRoutes, LoginUpDownAndLogout) {
  Start();
  // Not logged in yet: up is refused with the daemon's own sentence.
  auto up = Send("POST", "/up");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->result_int(), 409);
  EXPECT_EQ(Field(JSONOf(*up).at("error")), base::Error(ErrNotLoggedIn).Text());
  // So are the sharing switches and programs; a body that does not decode is a 400.
  for (const auto& [path, body] : {std::pair{"/services/add", R"({"name": "web", "port": 80})"},
                                   std::pair{"/services/remove", R"({"port": 80})"},
                                   std::pair{"/fileshare", R"({"enabled": true})"}}) {
    auto r = Send("POST", path, body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), 409) << path;
    EXPECT_EQ(Field(JSONOf(*r).at("error")), base::Error(ErrNotLoggedIn).Text()) << path;
    auto bad = Send("POST", path, R"({"port": "eighty", "enabled": 1})");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->result_int(), 400) << path;
  }

  // An empty server URL logs in to the daemon's default control server.
  auto login = Send("POST", "/login",
                    R"({"server_url": "", "email": "ann@example.com",
                        "password": "correct horse", "device_name": "den"})");
  ASSERT_TRUE(login);
  ASSERT_EQ(login->result_int(), 200) << login->body();
  auto status = JSONOf(*login);
  EXPECT_EQ(status.at("logged_in"), true);
  EXPECT_EQ(status.at("running"), true);
  EXPECT_EQ(Field(status.at("server_url")), control_.URL());
  EXPECT_EQ(Field(status.at("node").at("name")), "den");
  EXPECT_EQ(control_.Seen("/api/v1/register").size(), 1u);

  auto down = Send("POST", "/down");
  ASSERT_TRUE(down);
  EXPECT_EQ(down->result_int(), 200);
  EXPECT_EQ(Field(JSONOf(*down).at("state")), "disconnected");
  up = Send("POST", "/up");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->result_int(), 200);
  EXPECT_EQ(JSONOf(*up).at("running"), true);

  auto logout = Send("POST", "/logout");
  ASSERT_TRUE(logout);
  EXPECT_EQ(logout->result_int(), 200);
  EXPECT_EQ(logout->body(), "{\"ok\":true}\n");
  EXPECT_EQ(JSONOf(*Send("GET", "/status")).at("logged_in"), false);
}

TEST_F(LocalAPIRoutes, AFailedLoginIsA502WithTheErrorsText) {
  Start();
  auto r = Send("POST", "/login", R"({"email": "ann@example.com", "password": "wrong"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_int(), 502);
  const std::string text(JSONOf(*r).at("error").as_string());
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(JSONOf(*Send("GET", "/status")).at("logged_in"), false);
}

// A logout whose call to the control server fails is still done here, and says so.
TEST_F(LocalAPIRoutes, AFailedLogoutAnswers200WithAWarning) {
  Start();
  LogIn();
  control_.Script("/api/v1/logout", 500, R"({"error": "the server is having a bad day"})");
  auto r = Send("POST", "/logout");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_int(), 200);
  const auto v = JSONOf(*r);
  EXPECT_EQ(v.at("ok"), true);
  EXPECT_NE(std::string(v.at("warning").as_string()).find("bad day"), std::string::npos)
      << r->body();
}

TEST_F(LocalAPIRoutes, UpThatFailsOtherwiseIs502) {
  State st = testing::MeshState(control_.URL());
  st.private_key = "not a key";
  Start(st);
  auto r = Send("POST", "/up");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_int(), 502);
  EXPECT_FALSE(JSONOf(*r).at("error").as_string().empty());
}

TEST_F(LocalAPIRoutes, Rename) {
  Start();
  auto before = Send("POST", "/rename", R"({"name": "attic"})");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->result_int(), 502);  // not logged in
  LogIn();
  auto r = Send("POST", "/rename", R"({"name": "  attic  "})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->result_int(), 200) << r->body();
  EXPECT_EQ(Field(JSONOf(*r).at("node").at("name")), "attic");
  auto too_long = Send("POST", "/rename", R"({"name": ")" + std::string(65, 'a') + R"("})");
  ASSERT_TRUE(too_long);
  EXPECT_EQ(too_long->result_int(), 502);
  EXPECT_EQ(Field(JSONOf(*too_long).at("error")), "a device name has 1 to 64 characters");
}

// Bad input gets a clear answer and nothing else happens: no request reaches the control
// server and the daemon stays as it was.
TEST_F(LocalAPIRoutes, BadInputChangesNothing) {
  Start();
  control_.Forget();
  const std::string big_login =
      R"({"email": "ann@example.com", "password": "correct horse", "device_name": ")" +
      std::string(16 << 10, 'x') + R"("})";
  struct Case {
    std::string method, target, body;
    std::vector<std::string> headers;
    int status;
    std::string reply;
  } cases[] = {
      {"POST", "/login", "", kJSON, 400, "{\"error\":\"invalid JSON\"}\n"},
      {"POST", "/login", "{\"email\": ", kJSON, 400, "{\"error\":\"invalid JSON\"}\n"},
      {"POST", "/login", "[]", kJSON, 400, "{\"error\":\"invalid JSON\"}\n"},
      {"POST", "/login", R"({"email": 5, "password": "correct horse"})", kJSON, 400,
       "{\"error\":\"invalid JSON\"}\n"},
      {"POST", "/login", big_login, kJSON, 400, "{\"error\":\"invalid JSON\"}\n"},
      {"POST", "/login", "{}", kJSON, 400, "{\"error\":\"email is required\"}\n"},
      {"POST", "/login", R"({"email": "  ", "password": "correct horse"})", kJSON, 400,
       "{\"error\":\"email is required\"}\n"},
      {"POST", "/login", R"({"email": "ann@example.com", "password": ""})", kJSON, 400,
       "{\"error\":\"password is required\"}\n"},
      {"POST", "/login", R"({"email": "ann@example.com"})", {"Host: 127.0.0.1"}, 415,
       "requests must be JSON\n"},
      {"POST", "/login", R"({"email": "ann@example.com"})",
       {"Host: 127.0.0.1", "Content-Type: text/plain"}, 415, "requests must be JSON\n"},
      {"PUT", "/login", "{}", kJSON, 405, "Method Not Allowed\n"},
      {"GET", "/login", "", kJSON, 404, "404 page not found\n"},
      {"POST", "/rename", R"({"name": 7})", kJSON, 400, "{\"error\":\"invalid JSON\"}\n"},
      {"POST", "/rename", std::string(5000, ' ') + "{}", kJSON, 400,
       "{\"error\":\"invalid JSON\"}\n"},
      {"POST", "/up", "", {"Host: 127.0.0.1"}, 415, "requests must be JSON\n"},
      {"POST", "/status", "", kJSON, 405, "Method Not Allowed\n"},
      {"POST", "/login", R"({"email": "ann@example.com", "password": "correct horse"})",
       {"Host: evil.example", "Content-Type: application/json"}, 403, "forbidden\n"},
      {"POST", "/stop", "", {"Host: 127.0.0.1", "Content-Type: application/json",
                             "Origin: http://evil.example"},
       403, "forbidden\n"},
  };
  for (const Case& c : cases) {
    auto r = Send(c.method, c.target, c.body, c.headers);
    ASSERT_TRUE(r) << c.method << " " << c.target;
    EXPECT_EQ(r->result_int(), c.status) << c.method << " " << c.target << " " << c.body.substr(0, 40);
    EXPECT_EQ(r->body(), c.reply) << c.method << " " << c.target << " " << c.body.substr(0, 40);
  }
  EXPECT_TRUE(control_.Seen().empty());
  const auto status = JSONOf(*Send("GET", "/status"));
  EXPECT_EQ(Field(status.at("state")), "needs_login");
  EXPECT_TRUE(DaemonTestAccess::LocalAPIAddress(*daemon_) == addr_);  // still serving
}

// Members that a record does not name are ignored; missing ones keep their zero values, and
// only the first JSON value of a body counts.
TEST_F(LocalAPIRoutes, BodiesIgnoreUnknownMembersAndWhatFollowsTheFirstValue) {
  Start();
  auto r = Send("POST", "/login",
                R"({"email": "ann@example.com", "password": "correct horse", "admin": true,
                    "server_url": null} {"email": "mallory@example.com"})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->result_int(), 200) << r->body();
  EXPECT_EQ(Field(JSONOf(*r).at("email")), "ann@example.com");
  EXPECT_EQ(control_.Seen("/api/v1/register").size(), 1u);
}

// Before any check the update view knows this version and nothing newer.
TEST_F(LocalAPIRoutes, UpdateViewBeforeAnyCheck) {
  Start();
  auto update = Send("GET", "/update");
  ASSERT_TRUE(update);
  EXPECT_EQ(update->result_int(), 200);
  EXPECT_EQ(JSONOf(*update).at("available"), false);
}

// The remote-desktop routes check their bodies and answer with the feature's errors.
TEST_F(LocalAPIRoutes, RemoteRoutesCheckTheirBodies) {
  Start();
  const std::string not_logged_in(ErrNotLoggedIn.text);
  struct Case {
    std::string target, body;
    int status;
    std::string error;  // empty: {"ok": true}
  } cases[] = {
      {"/remote", R"({"enabled": true})", 409, not_logged_in},
      {"/remote/unattended", R"({"device": "", "enabled": true})", 400, "say which device"},
      {"/remote/unattended", "{", 400, "say which device"},
      {"/remote/unattended", R"({"device": "pc2", "enabled": true})", 409, not_logged_in},
      {"/remote/agent", R"({"port": 0, "token": "00112233445566778899aabbccddeeff"})", 400, "invalid agent registration"},
      {"/remote/agent", R"({"port": 65536, "token": "00112233445566778899aabbccddeeff"})", 400, "invalid agent registration"},
      {"/remote/agent", R"({"port": 5000, "token": "0011"})", 400, "bad agent token"},
      {"/remote/agent", R"({"port": 5000, "token": "00112233445566778899AABBCCDDEEFF"})", 200, ""},
      {"/remote/connect", R"({"tarn_id": "123456789", "pin": "123456"})", 409,
       std::string("log in to NEXLOR Tarn to connect to other PCs; anyone can sign up for free at ") +
           std::string(kSignupURL)},
  };
  for (const Case& c : cases) {
    auto r = Send("POST", c.target, c.body);
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->result_int(), c.status) << c.target << " " << c.body;
    if (c.error.empty()) {
      EXPECT_EQ(JSONOf(*r).at("ok"), true);
    } else {
      EXPECT_EQ(r->body(), base::json::Encode(ErrorBody{.error = c.error}) + "\n") << c.target;
    }
  }
  auto pin = Send("POST", "/remote/pin", "");
  ASSERT_TRUE(pin);
  EXPECT_EQ(pin->result_int(), 200);
}

// The antivirus routes answer with the feature's view; a refused action is a 409 with its text.
TEST_F(LocalAPIRoutes, AntivirusRoutes) {
  Start();
  struct Case {
    std::string method, target, body;
    int status;
    std::string has;
  };
  const std::vector<Case> cases = {
      {"POST", "/antivirus/run", R"({"action": "dance"})", 409, "unknown antivirus action"},
      {"POST", "/antivirus/run", "{not json", 400, "invalid JSON"},
      {"POST", "/antivirus/run", R"({"action": "folder"})", 409, "choose a folder to scan"},
      {"POST", "/antivirus/auto", R"({"auto": false})", 200, R"("auto":false)"},
      {"GET", "/antivirus", "", 200, R"("auto":false)"},
  };
  for (const Case& c : cases) {
    auto r = Send(c.method, c.target, c.body);
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->result_int(), c.status) << c.method << " " << c.target << ": " << r->body();
    EXPECT_NE(r->body().find(c.has), std::string::npos) << c.method << " " << c.target << ": " << r->body();
  }
}

// Error texts go out with <, > and & escaped, so a page never sees markup in them.
TEST_F(LocalAPIRoutes, RepliesEscapeMarkup) {
  Start();
  LogIn();
  auto r = Send("POST", "/rename", R"({"name": ")" + std::string(70, '<') + R"("})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body(), "{\"error\":\"a device name has 1 to 64 characters\"}\n");
  auto named = Send("POST", "/rename", R"({"name": "<b>&amp;"})");
  ASSERT_TRUE(named);
  ASSERT_EQ(named->result_int(), 200) << named->body();
  EXPECT_NE(named->body().find(R"("name":"\u003cb\u003e\u0026amp;")"), std::string::npos);
  EXPECT_EQ(named->body().find('<'), std::string::npos);
}

// The remote view's handshake: Origin required, a WebSocket expected; a view that cannot be
// opened sends its reason as one goodbye message and closes.
TEST_F(LocalAPIRoutes, RemoteViewHandshake) {
  Start();
  auto no_origin = Send("GET", "/remote/view?id=5",
                        {}, {"Host: 127.0.0.1", "Connection: Upgrade", "Upgrade: websocket",
                             "Sec-WebSocket-Version: 13", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="});
  ASSERT_TRUE(no_origin);
  EXPECT_EQ(no_origin->result_int(), 403);
  auto plain = Send("GET", "/remote/view?id=5", {}, {"Host: 127.0.0.1", "Origin: http://127.0.0.1"});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->result_int(), 426);

  boost::asio::io_context io;
  boost::beast::websocket::stream<testing::tcp::socket> ws(io);
  ws.next_layer().connect(testing::EndpointOf(addr_));
  ws.set_option(boost::beast::websocket::stream_base::decorator(
      [](boost::beast::websocket::request_type& req) {
        req.set(boost::beast::http::field::origin, "http://localhost");
      }));
  ws.handshake("127.0.0.1", "/remote/view?id=5&session=0");
  boost::beast::flat_buffer header, payload;
  ws.read(header);
  EXPECT_TRUE(ws.got_binary());
  ws.read(payload);
  const std::string h = boost::beast::buffers_to_string(header.data());
  const std::string p = boost::beast::buffers_to_string(payload.data());
  ASSERT_EQ(h.size(), 5u);
  EXPECT_EQ(static_cast<uint8_t>(h[0]), remote::MsgBye);
  auto text = remote::DecodeText(base::AsBytes(p));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "connect the network first");
  boost::beast::flat_buffer rest;
  boost::beast::error_code ec;
  ws.read(rest, ec);
  EXPECT_EQ(ec, boost::beast::websocket::error::closed);
}

// The page's files come from the program itself, never from the source tree.
TEST_F(LocalAPIRoutes, ServesThePagesFiles) {
  Start();
  std::ifstream in(std::string(TARN_SOURCE_DIR) + "/internal/vaultjs/vault.js", std::ios::binary);
  std::ostringstream vault_js;
  vault_js << in.rdbuf();
  auto vault = Send("GET", "/vault/vault.js", {}, {"Host: localhost:41821"});
  ASSERT_TRUE(vault);
  EXPECT_EQ(vault->result_int(), 200);
  EXPECT_EQ(vault->body(), vault_js.str());
  EXPECT_EQ(HeaderOf(*vault, "Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(HeaderOf(*vault, "Cache-Control"), "no-cache");
  EXPECT_EQ(HeaderOf(*vault, "X-Content-Type-Options"), "nosniff");
  for (std::string_view path : {"/vault/nothing.js", "/index.html", "/vault/a/vault.js"}) {
    auto r = Send("GET", path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), 404) << path;
    EXPECT_EQ(r->body(), "404 page not found\n") << path;
  }
  const std::string web = std::string(TARN_SOURCE_DIR) + "/internal/client/localapi/web/";
  struct {
    std::string path, file, type, cache;
  } files[] = {{"/", "index.html", "text/html; charset=utf-8", "no-store"},
               {"/logo-white.png", "logo-white.png", "image/png", "max-age=3600"},
               {"/favicon.ico", "favicon.ico", "image/x-icon", "max-age=3600"}};
  for (const auto& f : files) {
    auto r = Send("GET", f.path);
    ASSERT_TRUE(r);
    if (!std::filesystem::exists(web + f.file)) {  // this build carries no such file yet
      EXPECT_EQ(r->result_int(), 404) << f.path;
      continue;
    }
    std::ifstream file(web + f.file, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    EXPECT_EQ(r->result_int(), 200) << f.path;
    EXPECT_EQ(r->body(), bytes.str()) << f.path;
    EXPECT_EQ(HeaderOf(*r, "Content-Type"), f.type);
    EXPECT_EQ(HeaderOf(*r, "Cache-Control"), f.cache);
  }
}

// The caller has the answer before the service stops; then the port is closed.
TEST_F(LocalAPIRoutes, StopAnswersFirst) {
  Start();
  auto r = Send("POST", "/stop");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_int(), 200);
  EXPECT_EQ(r->body(), "{\"ok\":true}\n");
  EXPECT_TRUE(daemon_->WaitFor(10s));
  EXPECT_THROW(testing::RawConn{addr_}, boost::system::system_error);
}

// A daemon that is stopping answers up and login as a service going away, so that the
// command line asks again and then runs the next daemon.
TEST_F(LocalAPIRoutes, AStoppingDaemonAnswersAsAServiceGoingAway) {
  Start();
  LogIn();
  DaemonTestAccess::MarkStopping(*daemon_);
  for (const auto& [path, body] :
       {std::pair{"/up", ""},
        std::pair{"/login", R"({"email": "ann@example.com", "password": "correct horse"})"}}) {
    auto r = Send("POST", path, body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), 503) << path;
    EXPECT_EQ(ErrorOf(r->body()), "daemon: stopped") << path;
  }
  auto up = Local(addr_).Up();
  ASSERT_FALSE(up);
  EXPECT_TRUE(MetAServiceGoingAway(up.error())) << up.error().Text();
}

// A daemon that nothing can reach does not run on: its start fails with the reason.
TEST_F(LocalAPIRoutes, AnAddressInUseFailsTheStart) {
  auto taken = ApiServer::Listen("127.0.0.1:0", [](ApiCall&) { return OKReply(); });
  ASSERT_TRUE(taken);
  Config cfg = MakeConfig();
  cfg.local_api = (*taken)->Address();
  daemon_ = Daemon::New(std::nullopt, cfg);
  auto started = daemon_->Start(base::Context::Background());
  ASSERT_FALSE(started);
  EXPECT_TRUE(base::Is(started.error(), ErrNoLocalAPI));
  EXPECT_TRUE(started.error().Text().starts_with("local API " + cfg.local_api + ": listen tcp "))
      << started.error().Text();
  EXPECT_EQ(DaemonTestAccess::LocalAPIAddress(*daemon_), "");
  EXPECT_EQ(log_->Count("local API disabled: listen tcp " + cfg.local_api + ": "), 1u);
  daemon_->Stop();
}

// A switch whose save fails answers 409 and leaves the setting as the disk has it, in the
// view and at the next start alike.
TEST_F(LocalAPIRoutes, ASwitchThatCannotBeSavedChangesNothing) {
  Start();
  LogIn();
  // Down, so that no sync saves meanwhile; the switch is kept without the network too.
  auto down = Send("POST", "/down");
  ASSERT_TRUE(down);
  ASSERT_EQ(down->result_int(), 200);
  // Where the save writes first is taken by a folder: as good as a full disk.
  const std::string temp = dir_ / "state.json.tmp";
  ASSERT_TRUE(std::filesystem::create_directory(temp));
  auto r = Send("POST", "/share", R"({"enabled": false})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_int(), 409) << r->body();
  EXPECT_EQ(JSONOf(*Send("GET", "/status")).at("share").at("enabled"), true);
  std::filesystem::remove(temp);
  r = Send("POST", "/share", R"({"enabled": false})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_int(), 200) << r->body();
  EXPECT_EQ(JSONOf(*Send("GET", "/status")).at("share").at("enabled"), false);
}

}  // namespace
}  // namespace tarn::client
