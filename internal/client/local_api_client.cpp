#include "internal/client/local_api_client.h"

#include <fmt/format.h>

namespace tarn::client {
namespace {

// The text of an error record, when the body is a JSON object with a non-empty "error" text.
std::optional<std::string> ErrorText(std::string_view body) {
  auto value = base::json::Parse(body);
  if (!value || !value->is_object()) return std::nullopt;
  const boost::json::value* error = value->as_object().if_contains("error");
  if (error == nullptr || !error->is_string() || error->as_string().empty()) return std::nullopt;
  return std::string(error->as_string());
}

// A failure with the status code as its detail.
base::Error Answered(std::string text, int code) {
  return base::Error(std::move(text)).WithDetail(ApiStatus{code});
}

}  // namespace

Local::Local(std::string addr)
    : addr_(addr.empty() ? std::string(kDefaultLocalAPI) : std::move(addr)),
      http_(std::make_shared<control::HttpClient>(
          control::HttpOptions{.timeout = kLocalCallLimit})),
      probe_(std::make_shared<control::HttpClient>(
          control::HttpOptions{.timeout = kReachableLimit})) {}

base::Result<std::string> Local::Send(std::string_view method, std::string_view path,
                                      std::optional<std::string> body) const {
  // Only the client's own limit ends a request: none of its callers cancel one.
  auto reply = http_->Send(base::Context::Background(),
                           {.method = std::string(method),
                            .url = fmt::format("http://{}{}", addr_, path),
                            .headers = {{"Content-Type", "application/json"}},
                            .body = std::move(body),
                            .max_reply = kLocalReplyLimit});
  if (!reply) return base::Fail(base::KindErrorf(ErrNoService, "{}", reply.error()));
  if (reply->code >= 200 && reply->code <= 299) return std::move(reply->body);
  if (auto text = ErrorText(reply->body)) return base::Fail(Answered(std::move(*text), reply->code));
  return base::Fail(Answered(fmt::format("local API {}: {}", path, reply->code), reply->code));
}

bool Local::Reachable() const {
  auto reply = probe_->Send(base::Context::Background(),
                            {.method = "GET",
                             .url = fmt::format("http://{}/status", addr_),
                             .max_reply = 0});
  return reply && reply->code == 200;
}

base::Result<std::string> Local::Stacks() const {
  // Not through the error records: a failed status is only its code, whatever the body says.
  auto reply = http_->Send(base::Context::Background(),
                           {.method = "GET",
                            .url = fmt::format("http://{}/debug/stacks", addr_),
                            .max_reply = kStacksLimit});
  if (!reply) return base::Fail(base::KindErrorf(ErrNoService, "{}", reply.error()));
  if (reply->code != 200) {
    return base::Fail(Answered(fmt::format("local API /debug/stacks: {}", reply->code),
                               reply->code));
  }
  return std::move(reply->body);
}

}  // namespace tarn::client
