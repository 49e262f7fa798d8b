/*
 * Carries out the control API calls through one request routine. A method encodes its record with
 * Body, then uses DoRecord when it needs the reply as a record, or Do with NoReply when only the
 * outcome matters. Do adds the headers and token and turns the status code into a reply body or an
 * error; DoRecord decodes that body and bounds its numbers.
 */
#include "internal/control/client.h"

#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/control/bounds.h"

namespace tarn::control {
namespace {

// Wraps the encoded record in the optional that Do takes, where nullopt means a request without a
// body.
template <class T>
std::optional<std::string> Body(const T& record) {
  return base::json::Encode(record);
}

// The outcome of a request whose reply body is not read.
base::Result<void> NoReply(const base::Result<std::string>& r) {
  if (!r) return base::Fail(r.error());
  return {};
}

}  // namespace

// Paths begin with a slash and are appended as they stand, so a base ending in "//" would
// otherwise give three slashes in a row.
Client NewClient(std::string_view server_url, ClientOptions opts) {
  while (!server_url.empty() && server_url.back() == '/') server_url.remove_suffix(1);
  auto http = std::make_shared<const HttpClient>(
      HttpOptions{.timeout = opts.timeout, .ca_file = std::move(opts.ca_file)});
  return Client(std::string(server_url), std::move(http));
}

base::Result<std::string> Client::Do(const base::Context& ctx, std::string_view method,
                                     std::string_view path, std::string_view token,
                                     std::optional<std::string> body) const {
  HttpCall call{
      .method = std::string(method),
      .url = base_url_ + std::string(path),
      .headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}},
      .body = std::move(body),
      .max_reply = kMaxReplyBytes,
  };
  if (!token.empty()) call.headers.emplace_back("Authorization", fmt::format("Bearer {}", token));
  auto reply = http_->Send(ctx, call);
  if (!reply) return base::Fail(base::Errorf("control: {}", reply.error()));
  const int code = reply->code;
  // These two codes get their own error kind ahead of the general failure below, so callers can
  // tell a refused token from other failed codes. UserText strips this exact prefix before showing
  // the text.
  if (code == 401 || code == 403) {
    return base::Fail(base::Error(
        ErrUnauthorized, fmt::format("control: unauthorized: {}", ErrorText(code, reply->body))));
  }
  // Any code outside 2xx is a failure, so a 302 that reaches this point becomes a StatusError just
  // as a 404 or 500 does.
  if (code >= 200 && code <= 299) return std::move(reply->body);
  // The server's text is kept in its own field, which lets UserText show it without the method,
  // path and code.
  return base::Fail(StatusError{.method = std::string(method),
                                .path = std::string(path),
                                .code = code,
                                .text = ErrorText(code, reply->body)}
                        .ToError());
}

// The definition sits outside the header, so the reply types must be instantiated from this
// source, as the methods below do.
template <class Reply>
base::Result<Reply> Client::DoRecord(const base::Context& ctx, std::string_view method,
                                     std::string_view path, std::string_view token,
                                     std::optional<std::string> body) const {
  auto text = Do(ctx, method, path, token, std::move(body));
  if (!text) return base::Fail(text.error());
  auto reply = base::json::Decode<Reply>(*text);
  if (!reply) {
    return base::Fail(base::Errorf("control: {} {}: bad reply: {}", method, path, reply.error()));
  }
  // The call is compiled in just for reply types with a matching BoundNumbers overload, such as
  // MapResponse; others, such as ExitList, pass through unchanged. A reply with poll_seconds 0
  // leaves here with 15, and an ExitConfig with an MTU of 100 leaves with 0.
  if constexpr (requires { BoundNumbers(*reply); }) BoundNumbers(*reply);
  return reply;
}

base::Result<RegisterResponse> Client::Register(const base::Context& ctx,
                                                const RegisterRequest& req) const {
  return DoRecord<RegisterResponse>(ctx, "POST", "/api/v1/register", "", Body(req));
}

base::Result<MapResponse> Client::Map(const base::Context& ctx, std::string_view token,
                                      const MapRequest& req) const {
  return DoRecord<MapResponse>(ctx, "POST", "/api/v1/map", token, Body(req));
}

base::Result<ExitList> Client::Exits(const base::Context& ctx, std::string_view token) const {
  return DoRecord<ExitList>(ctx, "GET", "/api/v1/exits", token, std::nullopt);
}

base::Result<ExitConfig> Client::ExitConnect(const base::Context& ctx, std::string_view token,
                                             int64_t id) const {
  return DoRecord<ExitConfig>(ctx, "POST", "/api/v1/exits/connect", token,
                              Body(ExitConnectRequest{.id = id}));
}

base::Result<RegisterResponse> Client::LogoutAnonymous(const base::Context& ctx,
                                                       std::string_view token) const {
  // Shares its path with Logout; the anonymous flag in the body marks the difference. The reply is
  // decoded because it holds the new registration, and its poll_seconds is bounded as in Register.
  return DoRecord<RegisterResponse>(ctx, "POST", "/api/v1/logout", token,
                                    Body(LogoutRequest{.anonymous = true}));
}

base::Result<void> Client::Logout(const base::Context& ctx, std::string_view token) const {
  return NoReply(Do(ctx, "POST", "/api/v1/logout", token, std::nullopt));
}

base::Result<void> Client::Rename(const base::Context& ctx, std::string_view token,
                                  std::string_view name) const {
  return NoReply(
      Do(ctx, "POST", "/api/v1/rename", token, Body(RenameRequest{.name = std::string(name)})));
}

base::Result<Session> Client::RemoteSession(const base::Context& ctx, std::string_view token,
                                            std::string_view tarn_id, std::string_view pin,
                                            uint32_t node_id) const {
  // Both ways of naming the PC travel in one record, and the values are sent as the caller gave
  // them.
  const SessionRequest req{
      .tarn_id = std::string(tarn_id), .pin = std::string(pin), .node_id = node_id};
  return DoRecord<Session>(ctx, "POST", "/api/v1/remote/session", token, Body(req));
}

base::Result<Session> Client::BeatSession(const base::Context& ctx, std::string_view token,
                                          int64_t id) const {
  return DoRecord<Session>(ctx, "POST", "/api/v1/remote/session/beat", token,
                           Body(SessionRef{.id = id}));
}

base::Result<void> Client::EndSession(const base::Context& ctx, std::string_view token,
                                      int64_t id) const {
  return NoReply(Do(ctx, "POST", "/api/v1/remote/session/end", token, Body(SessionRef{.id = id})));
}

base::Result<BackupKeyList> Client::BackupKeys(const base::Context& ctx,
                                               std::string_view token) const {
  return DoRecord<BackupKeyList>(ctx, "GET", "/api/v1/backup/keys", token, std::nullopt);
}

base::Result<void> Client::PutBackupKey(const base::Context& ctx, std::string_view token,
                                        std::string_view key, std::string_view name) const {
  const BackupKeyRequest req{.key = std::string(key), .name = std::string(name)};
  // Only the outcome is returned: the body of a 2xx reply is never parsed, so unexpected text in
  // it is no error.
  return NoReply(Do(ctx, "PUT", "/api/v1/backup/key", token, Body(req)));
}

}  // namespace tarn::control
