/*
 * Registers the GET routes that serve the web page, its images and the vault files from data built
 * into the program. The page and images are looked up by fixed names and answered with 404 when
 * absent; vault requests are passed to vaultjs::ServeFile, whose answer is copied into the reply.
 */
#include "internal/client/localapi/web_routes.h"

#include <optional>

#include "WebFiles.h"
#include "internal/vaultjs/serve_file.h"

namespace tarn::client {
namespace {

// Compares names exactly, one by one; nullopt means no such file, so an empty file still counts as
// found.
std::optional<std::string_view> WebFile(std::string_view name) {
  for (const auto& [file, bytes] : embedded::WebFiles()) {
    if (file == name) return bytes;
  }
  return std::nullopt;
}

ApiReply FileReply(std::string_view content_type, std::string_view cache_control,
                   std::string_view bytes) {
  return {.status = 200,
          .content_type = std::string(content_type),
          .headers = {{"Cache-Control", std::string(cache_control)}},
          .body = std::string(bytes)};
}

ApiReply NotFound() { return PlainText(404, "404 page not found"); }

}  // namespace

void AddWebRoutes(ApiRoutes& routes) {
  routes.Handle("GET", "/vault/{file}", [](ApiCall& call) {
    // The status is taken over as it stands, so a refusal by ServeFile reaches the caller
    // unchanged.
    const vaultjs::FileReply file = vaultjs::ServeFile(call.PathValue("file"));
    ApiReply reply{.status = file.status,
                   .content_type = std::string(file.content_type),
                   .body = std::string(file.body)};
    for (const auto& [name, value] : file.headers) reply.headers.emplace_back(name, value);
    return reply;
  });
  routes.Handle("GET", "/logo-white.png", [](ApiCall&) {
    auto logo = WebFile("logo-white.png");
    return logo ? FileReply("image/png", "max-age=3600", *logo) : NotFound();
  });
  routes.Handle("GET", "/favicon.ico", [](ApiCall&) {
    auto icon = WebFile("favicon.ico");
    return icon ? FileReply("image/x-icon", "max-age=3600", *icon) : NotFound();
  });
  routes.Handle("GET", "/", [](ApiCall& call) {
    auto page = WebFile("index.html");
    // A request for another path that lands here gets 404 instead of the page.
    if (call.Path() != "/" || !page) return NotFound();
    return FileReply("text/html; charset=utf-8", "no-store", *page);
  });
}

}  // namespace tarn::client
