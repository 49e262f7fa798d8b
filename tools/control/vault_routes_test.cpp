#include "tools/control/vault_routes.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/base/clock.h"
#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/base/random.h"
#include "tools/control/random_b64_test.h"

namespace tarn::controlserver {
namespace {

using testing::RandomB64;

std::string HeaderOf(const HttpResponse& res, std::string_view name) {
  for (const auto& [k, v] : res.headers) {
    if (k == name) return v;
  }
  return "";
}

TEST(VaultOrigin, LoopbackAndOwnOriginsOnly) {
  const struct {
    std::string_view origin;
    bool allowed;
  } cases[] = {
      {"http://127.0.0.1:41821", true},
      {"http://127.0.0.1", true},
      {"http://127.8.9.10:80", true},
      {"http://localhost:5173", true},
      {"http://LOCALHOST:5173", true},
      {"https://localhost", true},
      {"http://[::1]:41821", true},
      {"https://control.example:8443", true},  // the server's own origin (Host below)
      {"https://control.example", false},
      {"https://evil.example", false},
      {"http://127.0.0.1.evil.example", false},
      {"http://localhost.evil.example", false},
      {"http://localhost@evil.example", false},
      {"http://evil.example#@localhost", false},
      {"http://127.0.0.1:41821/path", false},
      {"http://127.0.0.1:99999", false},
      {"http://127.0.0.1:", false},
      {"http://128.0.0.1", false},
      {"http://127.0.0", false},
      {"http://127.0.0.1.", false},
      {"http://[::2]:80", false},
      {"ftp://localhost", false},
      {"file://", false},
      {"null", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VaultOriginAllowed(c.origin, "control.example:8443"), c.allowed) << c.origin;
  }
}

class VaultRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = VaultStore::Open(VaultStoreOptions{
        .check_account =
            [](std::string_view email, std::string_view password) {
              return email == "ann@example.com" && password == "pw" ? AccountCheck::kRight
                                                                    : AccountCheck::kWrong;
            },
    });
    ASSERT_TRUE(store) << store.error().Text();
    AddVaultRoutes(routes_, std::shared_ptr<VaultStore>(std::move(*store)), {}, clock_);
  }

  HttpResponse Call(std::string method, std::string path, std::string body = "",
                    std::string token = "", std::string origin = "http://127.0.0.1:41821") {
    HttpRequest req{
        .method = std::move(method), .path = "/api/v1/vault" + path, .remote_ip = from_};
    req.headers.emplace_back("host", "127.0.0.1:9000");
    if (!origin.empty()) req.headers.emplace_back("origin", origin);
    if (!token.empty()) req.headers.emplace_back("authorization", "Bearer " + token);
    req.body = std::move(body);
    return routes_.Serve(req);
  }

  static boost::json::object Json(const HttpResponse& res) {
    auto v = base::json::Parse(res.body);
    EXPECT_TRUE(v && v->is_object()) << res.body;
    return v && v->is_object() ? v->as_object() : boost::json::object{};
  }

  std::string SetupBody() {
    boost::json::object b{{"email", "ann@example.com"},
                          {"password", "pw"},
                          {"client", "app"},
                          {"public_key", RandomB64(91)},
                          {"private_key", RandomB64(60, 1)},
                          {"iterations", 1000},
                          {"salt", RandomB64(16)},
                          {"auth", auth_},
                          {"user_key", RandomB64(60, 1)},
                          {"recovery_salt", RandomB64(16)},
                          {"recovery_auth", RandomB64(32)},
                          {"recovery_key", RandomB64(60, 1)}};
    return base::json::Write(b);
  }

  base::FakeClock clock_;
  Router routes_;
  std::string auth_ = RandomB64(32);
  std::string from_ = "127.0.0.1";  // the caller's address
};

TEST_F(VaultRoutesTest, PreflightsAnswerLoopbackOriginsAndRefuseOthers) {
  HttpResponse ok = Call("OPTIONS", "/items/abc");
  EXPECT_EQ(ok.status, 204);
  EXPECT_EQ(HeaderOf(ok, "Access-Control-Allow-Origin"), "http://127.0.0.1:41821");
  EXPECT_EQ(HeaderOf(ok, "Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE");
  EXPECT_EQ(HeaderOf(ok, "Access-Control-Allow-Headers"), "Authorization, Content-Type");
  EXPECT_EQ(HeaderOf(ok, "Access-Control-Allow-Credentials"), "");

  for (const std::string method : {"OPTIONS", "POST"}) {
    HttpResponse refused =
        Call(method, "/prelogin", R"({"email":"a@b.c"})", "", "https://evil.example");
    EXPECT_EQ(refused.status, 403) << method;
    EXPECT_EQ(HeaderOf(refused, "Access-Control-Allow-Origin"), "") << method;
  }
}

TEST_F(VaultRoutesTest, AnswersCarryTheRecordsTheScriptsRead) {
  HttpResponse setup = Call("POST", "/setup", SetupBody());
  ASSERT_EQ(setup.status, 200) << setup.body;
  EXPECT_EQ(HeaderOf(setup, "Cache-Control"), "no-store");
  EXPECT_EQ(HeaderOf(setup, "Vary"), "Origin");
  EXPECT_EQ(HeaderOf(setup, "Access-Control-Allow-Origin"), "http://127.0.0.1:41821");
  auto opened = Json(setup);
  const std::string token(opened["token"].as_string());
  EXPECT_EQ(opened["email"].as_string(), "ann@example.com");
  EXPECT_EQ(opened["keys"].as_object()["iterations"].as_int64(), 1000);
  EXPECT_EQ(opened["revision"].as_int64(), 0);

  HttpResponse no_origin = Call("POST", "/prelogin", R"({"email":"ANN@example.com"})", "", "");
  EXPECT_EQ(no_origin.status, 200);
  EXPECT_EQ(Json(no_origin)["iterations"].as_int64(), 1000);

  auto empty = Json(Call("GET", "/sync", "", token));
  EXPECT_TRUE(empty["items"].is_array()) << "an empty vault lists [] rather than null";

  const std::string data = RandomB64(60, 1);
  auto added = Json(Call("POST", "/items", R"({"kind":"login","data":")" + data + R"("})", token));
  ASSERT_EQ(added["items"].as_array().size(), 1u);
  auto item = added["items"].as_array()[0].as_object();
  const std::string id(item["id"].as_string());
  EXPECT_EQ(item["data"].as_string(), data);
  EXPECT_TRUE(item["created_at"].is_string());

  const std::string change = R"({"kind":"login","data":")" + RandomB64(60, 1) + R"(","base":1})";
  HttpResponse updated = Call("PUT", "/items/" + id, change, token);
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(Json(updated)["item"].as_object()["revision"].as_int64(), 2);
  HttpResponse conflict = Call("PUT", "/items/" + id, change, token);
  EXPECT_EQ(conflict.status, 409);
  EXPECT_TRUE(Json(conflict)["error"].is_string());

  HttpResponse removed = Call("DELETE", "/items/" + id, "", token);
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(Json(removed)["revision"].as_int64(), 3);

  HttpResponse out = Call("POST", "/logout", "{}", token);
  EXPECT_EQ(out.status, 200);
  HttpResponse ended = Call("GET", "/sync", "", token);
  EXPECT_EQ(ended.status, 401);
  EXPECT_EQ(Json(ended)["error"].as_string(),
            "Your vault session has ended. Unlock your vault again.");
}

// Wrong proofs cost an account, and an address (an IPv6 one by its /64), an ever longer wait
// after a few, whoever sends them; the right proof is taken once the wait is over.
TEST_F(VaultRoutesTest, WrongProofsWaitEverLongerByAccountAndByAddress) {
  const struct {
    std::string label;
    std::function<std::string(int)> email, from;  // of the i-th wrong try
    int free;  // wrong tries answered before the first wait; 0: none waits
  } cases[] = {
      {"one account from many addresses",
       [](int) { return std::string("ann@example.com"); },
       [](int i) { return fmt::format("192.0.2.{}", i + 1); }, 5},
      {"many accounts from one /64",
       [](int i) { return fmt::format("user{}@example.com", i); },
       [](int i) { return fmt::format("2001:db8:1:2::{:x}", i + 1); }, 20},
      {"many accounts from many /64s",
       [](int i) { return fmt::format("user{}@example.com", i); },
       [](int i) { return fmt::format("2001:db8:1:{:x}::1", i + 1); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    routes_ = Router{};  // a fresh store and bound: waits of the case before do not count
    SetUp();
    ASSERT_EQ(Call("POST", "/setup", SetupBody()).status, 200);
    const auto login = [&](int i, const std::string& auth) {
      from_ = c.from(i);
      return Call("POST", "/login",
                  base::json::Write(boost::json::object{
                      {"email", c.email(i)}, {"auth", auth}, {"client", "web"}}));
    };
    const int tries = c.free > 0 ? c.free : 25;
    for (int i = 0; i < tries; ++i) ASSERT_EQ(login(i, RandomB64(32)).status, 401) << i;
    const HttpResponse waiting = login(tries, RandomB64(32));
    if (c.free == 0) {
      EXPECT_EQ(waiting.status, 401);
      continue;
    }
    EXPECT_EQ(waiting.status, 429) << waiting.body;
    EXPECT_EQ(HeaderOf(waiting, "Retry-After"), "1");
    // The wait holds for the right proof too, and is over on time.
    if (c.email(tries) == "ann@example.com") {
      EXPECT_EQ(login(tries, auth_).status, 429);
    }
    clock_.Advance(std::chrono::seconds(1));
    EXPECT_EQ(login(tries, RandomB64(32)).status, 401);
    const HttpResponse longer = login(tries, RandomB64(32));
    EXPECT_EQ(longer.status, 429);
    EXPECT_EQ(HeaderOf(longer, "Retry-After"), "2");
  }
}

TEST_F(VaultRoutesTest, MalformedRequestsAreRefusedWithATextAndStatus) {
  const struct {
    std::string method, path, body;
    int status;
  } cases[] = {
      {"POST", "/login", "{not json", 400},
      {"POST", "/login", R"({"email":5})", 400},
      {"POST", "/setup", R"({"email":"ann@example.com","password":"pw"})", 400},
      {"POST", "/items", R"({"kind":"login","data":"AQ=="})", 400},
      {"GET", "/sync", "", 401},
      {"POST", "/nowhere", "{}", 405},  // every path under the prefix answers preflights
      {"GET", "/items/x/y", "", 405},
  };
  for (const auto& c : cases) {
    HttpResponse res = Call(c.method, c.path, c.body);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path << " " << c.body;
    EXPECT_TRUE(Json(res)["error"].is_string()) << res.body;
  }
}

}  // namespace
}  // namespace tarn::controlserver
