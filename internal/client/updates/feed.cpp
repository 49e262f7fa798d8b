/*
 * Works out the address of the update feed, sets how requests to it are made and reads its reply.
 * The Updater passes the result of ManifestURL to FetchManifest, which checks the address, sends
 * one GET and decodes the body into a manifest. No state is kept between calls, and failures come
 * back as error values.
 */
#include "internal/client/updates/feed.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/json.h"
#include "internal/client/updates/installer.h"
#include "internal/version/version.h"

namespace tarn::client {
namespace {

std::string_view WithoutTrailingSlashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return url;
}

// An address with a control character or a blank would change the request line itself.
base::Result<void> CheckRequestURL(std::string_view url) {
  // The cast matters: where plain char is signed, a UTF-8 byte such as 0xC3 would be negative,
  // count as <= 0x20 and get the address refused.
  const bool unsafe = std::ranges::any_of(url, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
  if (url.empty() || unsafe) {
    return base::Fail(
        base::Error(ErrFeedRequest, fmt::format("the update address {:?} is not usable", url)));
  }
  return {};
}

}  // namespace

std::string ManifestURL(std::string_view update_url, std::string_view default_server_url) {
  // A configured address is used exactly as given. Only the default server's address loses its
  // trailing slashes, so "host/" and "host" both give "host/download/latest.json".
  if (!update_url.empty() && update_url != "auto") return std::string(update_url);
  return fmt::format("{}/download/latest.json", WithoutTrailingSlashes(default_server_url));
}

std::string UpdateAgent() {
  return fmt::format("NEXLORTarn/{} ({})", ProgramVersion(), UpdateOS());
}

control::HttpOptions UpdateHttpOptions() {
  return control::HttpOptions{
      .timeout = base::Duration::zero(),
      .connect_timeout = std::chrono::seconds(20),
      .tls_timeout = std::chrono::seconds(20),
      .header_timeout = std::chrono::seconds(30),
      .keepalive = std::chrono::seconds(30),
      .follow_redirects = true,
      .ask_compressed = false,  // byte ranges of a download must count the file's own bytes
  };
}

base::Result<control::UpdateManifest> FetchManifest(const base::Context& ctx,
                                                    const control::HttpClient& http,
                                                    const std::string& url) {
  // Checked before anything is sent: CheckUpdate takes ErrFeedRequest to mean that no check took
  // place and leaves its status as it was.
  if (auto ok = CheckRequestURL(url); !ok) return base::Fail(ok.error());
  auto reply = http.Send(ctx, control::HttpCall{.method = "GET",
                                                .url = url,
                                                .headers = {{"User-Agent", UpdateAgent()}},
                                                .max_reply = kMaxFeedBytes});
  if (!reply) return base::Fail(reply.error());
  if (reply->code != 200) {
    return base::Fail(base::Errorf("the update service answered {}", reply->code));
  }
  // Only the first 64 KiB are read: a feed whose JSON runs past them does not decode.
  auto feed = base::json::Decode<control::UpdateManifest>(reply->body);
  if (!feed) return base::Fail(base::Error(std::string(kFeedUnreadable)));
  return *feed;
}

}  // namespace tarn::client
