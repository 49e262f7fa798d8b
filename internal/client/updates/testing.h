// Helpers for the tests of in-app updates: tarnex-control serving an update feed from a folder
// of the test's own, with a record of the requests it saw, and an installer of the test's own
// that records how it was started. Test-only; each helper is safe from any thread.
#pragma once

#include <gtest/gtest.h>

#include <sodium.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/base/temp_dir_test.h"
#include "internal/client/test_support.h"
#include "internal/control/update_manifest.h"
#include "tools/control/testing.h"

namespace tarn::client::testing {

inline std::string Sha256Hex(std::string_view bytes) {
  std::array<uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size());
  return base::HexEncode(digest);
}

// Bytes that differ from one offset to the next, so that a piece in the wrong place shows.
inline std::string Pattern(size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return out;
}

// A program that appends how it was started (the number of arguments, then each argument on a
// line of its own) to `record`.
inline std::string RecordingInstaller(const std::string& record) {
  return "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> '" + record + "'\n";
}

// One request the feed server saw.
struct FeedRequest {
  std::string path;
  std::string range;  // the Range header, empty without one
  std::string agent;  // the User-Agent header
};

// tarnex-control with --downloads over a folder of its own.
class FeedServer {
 public:
  FeedServer() {
    server_ = controlserver::testing::StartServer({"--downloads", folder_.String()});
    if (!server_) return;
    server_->Http().AddHeaderFilter([seen = seen_](const controlserver::HttpRequest& req) {
      std::lock_guard lock(seen->mu);
      seen->requests.push_back(
          {req.path, std::string(req.Header("Range")), std::string(req.Header("User-Agent"))});
      return controlserver::FilterAction{};
    });
  }

  std::string URL() const { return server_->URL(); }
  const std::string& Folder() const { return folder_.String(); }
  controlserver::ControlServer& Server() { return *server_; }

  // Puts the installer's bytes in the folder under `name` and names it in latest.json as the
  // linux package of `version`, without an address (so it comes from /download/<name>).
  control::UpdateFile Publish(std::string_view version, const std::string& name,
                              std::string_view bytes) {
    WriteText(folder_ / name, bytes, 0644);
    control::UpdateFile file{
        .file = name, .sha256 = Sha256Hex(bytes), .size = static_cast<int64_t>(bytes.size())};
    PublishFeed({.version = std::string(version), .linux = file});
    return file;
  }
  void PublishFeed(const control::UpdateManifest& feed) {
    WriteText(folder_ / "latest.json", base::json::Encode(feed), 0644);
  }

  void Fault(const controlserver::TestFault& f) { controlserver::testing::Script(*server_, f); }
  void Fault(const controlserver::TestDownload& f) {
    EXPECT_EQ(controlserver::testing::Call(*server_, "POST", "/test/download", f).code, 200);
  }

  std::vector<FeedRequest> Seen(std::string_view path) const {
    std::lock_guard lock(seen_->mu);
    std::vector<FeedRequest> out;
    for (const FeedRequest& r : seen_->requests) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

 private:
  struct Log {
    std::mutex mu;
    std::vector<FeedRequest> requests;
  };
  base::TempDir folder_;
  std::shared_ptr<Log> seen_ = std::make_shared<Log>();
  std::unique_ptr<controlserver::ControlServer> server_;
};

}  // namespace tarn::client::testing
