// Test-only: our control server in-process on a free loopback port, with one account, and a
// record of every protocol request it received (method, path, bearer token, body).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/control/messages.h"
#include "tools/control/testing.h"

namespace tarn::client::testing {

inline constexpr std::string_view kEmail = "ann@example.com";
inline constexpr std::string_view kPassword = "correct horse";

struct SeenRequest {
  std::string method;
  std::string path;
  std::string token;  // of the Authorization header; empty without one
  std::string body;

  // The body as a register request (an empty one when it does not decode).
  control::RegisterRequest Register() const {
    auto r = base::json::Decode<control::RegisterRequest>(body);
    return r ? *r : control::RegisterRequest{};
  }
  bool HasKey(std::string_view key) const {
    auto v = base::json::Parse(body);
    return v && v->is_object() && v->as_object().contains(key);
  }
};

class ControlFixture {
 public:
  ControlFixture() {
    server_ = controlserver::testing::StartServer(
        {"--account", std::string(kEmail) + ":" + std::string(kPassword)});
    if (!server_) return;
    server_->Http().AddFilter([this](const controlserver::HttpRequest& req) {
      if (req.path.starts_with("/api/")) {
        std::lock_guard lock(mu_);
        seen_.push_back({req.method, req.path, std::string(req.BearerToken()), req.body});
      }
      return controlserver::FilterAction{};
    });
  }

  ~ControlFixture() {
    if (server_) server_->Stop();  // before the record it writes to goes
  }
  ControlFixture(const ControlFixture&) = delete;
  ControlFixture& operator=(const ControlFixture&) = delete;

  controlserver::ControlServer& Server() { return *server_; }
  std::string URL() const { return server_->URL(); }

  std::vector<SeenRequest> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<SeenRequest> Seen(std::string_view path) {
    std::vector<SeenRequest> out;
    for (auto& r : Seen()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }
  void Forget() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }

  // The next `count` answers of the route.
  void Script(std::string path, int status, std::string body = {}, int count = 1) {
    controlserver::testing::Script(*server_, {.path = std::move(path),
                                              .status = status,
                                              .body = std::move(body),
                                              .count = count});
  }

 private:
  std::unique_ptr<controlserver::ControlServer> server_;
  std::mutex mu_;
  std::vector<SeenRequest> seen_;
};

}  // namespace tarn::client::testing
