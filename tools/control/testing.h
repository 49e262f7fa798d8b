// Helpers for tests that run tarnex-control in-process: start one on a free loopback port
// with the test interface on and cheap password hashing, and script it through /test.
// For tests only; each helper is safe from any thread.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/control/http_client.h"
#include "internal/keys/keys.h"
#include "tools/control/server.h"
#include "tools/control/test_api.h"

namespace tarn::controlserver::testing {

// A server with --test-api and the given further options, on a free port of 127.0.0.1 unless
// they say where.
inline std::unique_ptr<ControlServer> StartServer(std::vector<std::string> args = {}) {
  args.insert(args.begin(), "--test-api");
  if (std::ranges::find(args, "--listen") == args.end()) {
    args.insert(args.begin(), {"--listen", "127.0.0.1:0"});
  }
  auto server = ControlServer::Start({.args = std::move(args), .password_cost = TestCost()});
  EXPECT_TRUE(server.has_value()) << server.error().Text();
  return server ? std::move(*server) : nullptr;
}

// Sends a record to a route of the server's test interface and returns the reply.
template <class T>
control::HttpReply Call(const ControlServer& server, std::string method, std::string path,
                        const T& record) {
  static const control::HttpClient http(control::HttpOptions{});
  auto reply = http.Send(base::Context::Background(),
                         control::HttpCall{.method = std::move(method),
                                           .url = server.URL() + path,
                                           .headers = {{"Content-Type", "application/json"}},
                                           .body = base::json::Encode(record),
                                           .max_reply = 16 << 20});
  EXPECT_TRUE(reply.has_value()) << reply.error().Text();
  return reply ? *reply : control::HttpReply{};
}

inline void Script(const ControlServer& server, const TestFault& fault) {
  EXPECT_EQ(Call(server, "POST", "/test/fault", fault).code, 200);
}

// A fresh WireGuard public key in base64.
inline std::string NewPublicKey() { return keys::NewPrivateKey()->Public().String(); }

}  // namespace tarn::controlserver::testing
