#include "internal/client/localapi/guard.h"

#include <gtest/gtest.h>

#include <atomic>

#include "internal/client/localapi/router.h"
#include "internal/client/localapi/server.h"
#include "internal/client/localapi/testing.h"

namespace tarn::client {
namespace {

using testing::Fetch;
using testing::HeaderOf;

struct Case {
  std::string_view text;
  bool loopback;
};

TEST(LocalAPIGuard, LoopbackHost) {
  const Case cases[] = {
      {"localhost", true},
      {"localhost:41821", true},
      {"LOCALHOST", true},
      {"LocalHost:80", true},
      {"localhost:", true},
      {"127.0.0.1", true},
      {"127.0.0.1:41821", true},
      {"127.0.0.2:9", true},
      {"127.255.255.254", true},
      {"[::1]:41821", true},
      {"[::1]", true},
      {"::1", true},
      {"[::ffff:127.0.0.1]:80", true},
      {"", false},
      {":41821", false},
      {"192.168.1.5", false},
      {"192.168.1.5:41821", false},
      {"10.0.0.1:41821", false},
      {"0.0.0.0:41821", false},
      {"128.0.0.1", false},
      {"[::2]:41821", false},
      {"[fe80::1%lo]:41821", false},
      {"localhost.example.com", false},
      {"localhost.example.com:41821", false},
      {"localhostx", false},
      {"evil.localhost", false},
      {"127.0.0.1.nip.io", false},
      {"127.0.0.01", false},
      {"2130706433", false},
      {std::string_view("127.0.0.1\0.evil", 15), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LoopbackHost(c.text), c.loopback) << "\"" << c.text << "\"";
  }
}

TEST(LocalAPIGuard, LoopbackOrigin) {
  const Case cases[] = {
      {"", true},
      {"http://127.0.0.1", true},
      {"http://127.0.0.1:41821", true},
      {"http://localhost:41821", true},
      {"http://localhost:41821/", true},
      {"HTTP://LOCALHOST:41821", true},
      {"http://[::1]:41821", true},
      {"http://127.0.0.7", true},
      {"http://localhost?", true},
      {"https://127.0.0.1:41821", false},
      {"https://localhost", false},
      {"ws://localhost", false},
      {"file://", false},
      {"null", false},
      {"http://localhost:41821/x", false},
      {"http://localhost//", false},
      {"http://localhost/?a=1", false},
      {"http://localhost?a", false},
      {"http://user@localhost", false},
      {"http://user:pass@127.0.0.1", false},
      {"http://@localhost", false},
      {"http://evil.example@127.0.0.1", false},
      {"http://localhost.evil.example", false},
      {"http://evil.example", false},
      {"http://192.168.1.5:41821", false},
      {"http://localhost:abc", false},
      {"http:localhost", false},
      {"http:///", false},
      {"//localhost", false},
      {"localhost", false},
      {"http://[::1", false},
      {"http://local host", false},
      {"http://localhost\n", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LoopbackOrigin(c.text), c.loopback) << "\"" << c.text << "\"";
  }
}

TEST(LocalAPIGuard, IsJSON) {
  const Case cases[] = {
      {"application/json", true},
      {"Application/JSON", true},
      {"application/json; charset=utf-8", true},
      {" application/json ;charset=\"utf-8\"", true},
      {"application/json;", true},
      {"application/json; a=1; b=2", true},
      {"", false},
      {"text/plain", false},
      {"application/json+x", false},
      {"application/jsonp", false},
      {"application/x-www-form-urlencoded", false},
      {"multipart/form-data; boundary=x", false},
      {"application", false},
      {"application/", false},
      {"application/json x", false},
      {"application/json; charset", false},
      {"application/json; charset=utf-8; charset=utf-8", false},
      {"application/json; ;", false},
      {"application/json; a=\"unterminated", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsJSON(c.text), c.loopback) << "\"" << c.text << "\"";
  }
}

// Refusals come before any route runs, in plain text, and the method and content-type rule
// holds for every method but GET and HEAD, also on routes that read no body.
class GuardOverHTTP : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.Handle("GET", "/status", [this](ApiCall&) {
      ++ran_;
      return PlainText(200, "status");
    });
    router_.Handle("POST", "/up", [this](ApiCall&) {
      ++ran_;
      return PlainText(200, "up");
    });
    router_.Handle("GET", "/", [this](ApiCall& call) {
      ++ran_;
      return call.Path() == "/" ? PlainText(200, "page") : PlainText(404, "404 page not found");
    });
    auto server = ApiServer::Listen("127.0.0.1:0",
                                    NoCORS([this](ApiCall& call) { return router_.Serve(call); }));
    ASSERT_TRUE(server);
    server_ = std::move(*server);
  }

  std::optional<testing::Response> Send(std::string_view method, std::string_view target,
                                        std::vector<std::string> headers) {
    return Fetch(server_->Address(), method, target, std::move(headers));
  }

  Router router_;
  std::atomic<int> ran_{0};
  std::unique_ptr<ApiServer> server_;
};

TEST_F(GuardOverHTTP, RefusesForeignHostsAndOriginsBeforeAnyRoute) {
  const std::vector<std::vector<std::string>> refused = {
      {"Host: 192.168.1.5:41821"},
      {"Host: evil.example"},
      {"Host: localhost.evil.example"},
      {},  // no Host at all
      {"Host: 127.0.0.1", "Host: evil.example"},
      {"Host: 127.0.0.1", "Origin: http://evil.example"},
      {"Host: 127.0.0.1", "Origin: https://127.0.0.1"},
      {"Host: 127.0.0.1", "Origin: null"},
      {"Host: 127.0.0.1", "Origin: http://127.0.0.1/page"},
  };
  for (const auto& headers : refused) {
    for (std::string_view method : {"GET", "POST"}) {
      std::vector<std::string> h = headers;
      h.push_back("Content-Type: application/json");
      auto r = Send(method, method == "GET" ? "/status" : "/up", h);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->result_int(), 403) << method << " " << ::testing::PrintToString(headers);
      EXPECT_EQ(r->body(), "forbidden\n");
      EXPECT_EQ(HeaderOf(*r, "Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(HeaderOf(*r, "X-Content-Type-Options"), "nosniff");
    }
  }
  // A request whose target names a host is judged by that host, not by its Host header.
  auto absolute = Send("GET", "http://evil.example/status", {"Host: 127.0.0.1"});
  ASSERT_TRUE(absolute);
  EXPECT_EQ(absolute->result_int(), 403);
  EXPECT_EQ(ran_, 0);

  auto ok = Send("GET", "/status", {"Host: localhost:41821", "Origin: http://localhost:41821"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->result_int(), 200);
  EXPECT_EQ(ran_, 1);
}

TEST_F(GuardOverHTTP, EveryMethodButGetAndHeadMustSayJSON) {
  struct {
    std::string_view method, target, content_type;
    int status;
    std::string_view body;
  } cases[] = {
      {"POST", "/up", "", 415, "requests must be JSON\n"},
      {"POST", "/up", "text/plain", 415, "requests must be JSON\n"},
      {"POST", "/up", "application/x-www-form-urlencoded", 415, "requests must be JSON\n"},
      {"POST", "/up", "application/json; charset=utf-8", 200, "up\n"},
      {"OPTIONS", "/up", "", 415, "requests must be JSON\n"},  // a browser's preflight
      {"OPTIONS", "/up", "application/json", 405, "Method Not Allowed\n"},
      {"get", "/status", "", 415, "requests must be JSON\n"},  // methods are exact
      {"GET", "/status", "", 200, "status\n"},
      {"GET", "/status", "text/plain", 200, "status\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> headers = {"Host: 127.0.0.1"};
    if (!c.content_type.empty()) headers.push_back("Content-Type: " + std::string(c.content_type));
    auto r = Send(c.method, c.target, headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), c.status) << c.method << " " << c.content_type;
    EXPECT_EQ(r->body(), c.body) << c.method << " " << c.content_type;
  }
}

// The router: exact paths, "/" for every other GET path, HEAD through GET, and 405 with the
// methods a path has.
TEST_F(GuardOverHTTP, RoutesByMethodAndPath) {
  const std::vector<std::string> json = {"Host: 127.0.0.1", "Content-Type: application/json"};
  auto unknown = Send("GET", "/index.html", json);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->result_int(), 404);
  EXPECT_EQ(unknown->body(), "404 page not found\n");
  auto page = Send("GET", "/", json);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body(), "page\n");

  auto head = Send("HEAD", "/status", json);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->result_int(), 200);
  EXPECT_EQ(HeaderOf(*head, "Content-Length"), "7");

  struct {
    std::string_view method, target, allow;
  } not_allowed[] = {
      {"POST", "/status", "GET, HEAD"},
      {"DELETE", "/up", "GET, HEAD, POST"},  // "/" takes every GET path, /up included
      {"POST", "/nowhere", "GET, HEAD"},
      {"PUT", "/", "GET, HEAD"},
  };
  for (const auto& c : not_allowed) {
    auto r = Send(c.method, c.target, json);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), 405) << c.method << " " << c.target;
    EXPECT_EQ(HeaderOf(*r, "Allow"), c.allow) << c.method << " " << c.target;
  }
  // GET of a POST-only path falls to the page route.
  auto get_up = Send("GET", "/up", json);
  ASSERT_TRUE(get_up);
  EXPECT_EQ(get_up->result_int(), 404);
}

}  // namespace
}  // namespace tarn::client
