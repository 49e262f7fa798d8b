// The node's client of the control server: HTTPS requests with JSON bodies under /api/v1,
// authenticated by the node token. Every method takes the caller's Context (which can end
// the request sooner than the client's own 30 s limit) and, except Register, the node token
// (empty: no Authorization header). Failures: ErrUnauthorized for 401/403, a StatusError for
// other failed codes, ErrNetwork when no reply came, a decoding failure for a bad reply.
// A Client holds no mutable state: copies share one HTTP client, and all of it is safe to use
// from several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/control/backup.h"
#include "internal/control/errors.h"
#include "internal/control/exit.h"
#include "internal/control/http_client.h"
#include "internal/control/messages.h"
#include "internal/control/session.h"

namespace tarn::control {

// Replies are read up to this size; the rest is neither read nor reported.
inline constexpr size_t kMaxReplyBytes = 4 << 20;

struct ClientOptions {
  base::Duration timeout = std::chrono::seconds(30);  // per request, from connect to reply
  std::string ca_file;  // trust anchors of a self-hosted server; empty: the system's
};

class Client;

// A client for the server URL (trailing slashes removed). Never fails; the URL is not checked.
Client NewClient(std::string_view server_url, ClientOptions opts = {});

class Client {
 public:
  // The server URL without trailing slashes.
  const std::string& BaseURL() const { return base_url_; }

  base::Result<RegisterResponse> Register(const base::Context& ctx,
                                          const RegisterRequest& req) const;
  // The sync poll.
  base::Result<MapResponse> Map(const base::Context& ctx, std::string_view token,
                                const MapRequest& req) const;
  base::Result<ExitList> Exits(const base::Context& ctx, std::string_view token) const;
  base::Result<ExitConfig> ExitConnect(const base::Context& ctx, std::string_view token,
                                       int64_t id) const;
  // Leaves the account but stays registered; the reply is the PC's new registration.
  base::Result<RegisterResponse> LogoutAnonymous(const base::Context& ctx,
                                                 std::string_view token) const;
  base::Result<void> Logout(const base::Context& ctx, std::string_view token) const;
  base::Result<void> Rename(const base::Context& ctx, std::string_view token,
                            std::string_view name) const;
  // Asks for a session with the PC of a Tarn ID and PIN, or with a node of the own network.
  base::Result<Session> RemoteSession(const base::Context& ctx, std::string_view token,
                                      std::string_view tarn_id, std::string_view pin,
                                      uint32_t node_id) const;
  base::Result<Session> BeatSession(const base::Context& ctx, std::string_view token,
                                    int64_t id) const;
  base::Result<void> EndSession(const base::Context& ctx, std::string_view token, int64_t id) const;
  base::Result<BackupKeyList> BackupKeys(const base::Context& ctx, std::string_view token) const;
  base::Result<void> PutBackupKey(const base::Context& ctx, std::string_view token,
                                  std::string_view key, std::string_view name) const;

 private:
  friend Client NewClient(std::string_view, ClientOptions);
  Client(std::string base_url, std::shared_ptr<const HttpClient> http)
      : base_url_(std::move(base_url)), http_(std::move(http)) {}

  // The request routine behind every method: body is the encoded request record, if any;
  // the reply body is returned for a 2xx code, every other outcome is an error.
  base::Result<std::string> Do(const base::Context& ctx, std::string_view method,
                               std::string_view path, std::string_view token,
                               std::optional<std::string> body) const;
  template <class Reply>
  base::Result<Reply> DoRecord(const base::Context& ctx, std::string_view method,
                               std::string_view path, std::string_view token,
                               std::optional<std::string> body) const;

  std::string base_url_;
  std::shared_ptr<const HttpClient> http_;
};

}  // namespace tarn::control
