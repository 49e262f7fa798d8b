// The update feed: where it is, how its requests present themselves, the HTTP client's time
// limits for the feed and the downloads, and reading the feed. Pure functions apart from the
// request itself; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/control/http_client.h"
#include "internal/control/update_manifest.h"

namespace tarn::client {

// The feed's address could not be made into a request; nothing was sent.
inline constexpr base::ErrorKind ErrFeedRequest{"update feed request"};

inline constexpr size_t kMaxFeedBytes = 64 << 10;
inline constexpr std::string_view kFeedUnreadable = "the update information could not be read";

// The feed's address: the update setting itself unless it is empty or "auto", else the
// control server's "/download/latest.json".
std::string ManifestURL(std::string_view update_url, std::string_view default_server_url);

// The User-Agent of every request to the feed and of every download.
std::string UpdateAgent();

// One client serves the feed and the downloads: connection set-up and TLS handshake within
// 20 s each, TCP keep-alive every 30 s, the reply's headers within 30 s of the request, and no
// overall limit (the callers' contexts bound each request), following redirects.
control::HttpOptions UpdateHttpOptions();

// Asks the feed. A reply other than 200 is "the update service answered %d"; a body that is no
// JSON feed or is longer than 64 KiB is kFeedUnreadable; a request that cannot be made is of
// ErrFeedRequest; the client's own errors come unchanged.
base::Result<control::UpdateManifest> FetchManifest(const base::Context& ctx,
                                                    const control::HttpClient& http,
                                                    const std::string& url);

}  // namespace tarn::client
