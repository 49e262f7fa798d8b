#include "internal/vaultjs/serve_file.h"

#include <array>
#include <algorithm>

#include "VaultFiles.h"

namespace tarn::vaultjs {
namespace {

constexpr std::array<std::string_view, 3> kServed = {"vault.js", "vault-ui.js", "vault.css"};

// The last element of a URL path, trailing slashes dropped: "." for an empty path and "/" for
// one of slashes only, neither of which names a file.
std::string_view LastElement(std::string_view path) {
  if (path.empty()) return ".";
  const size_t end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return "/";
  path = path.substr(0, end + 1);
  return path.substr(path.rfind('/') + 1);
}

}  // namespace

FileReply ServeFile(std::string_view path) {
  const std::string_view name = LastElement(path);
  if (std::find(kServed.begin(), kServed.end(), name) != kServed.end()) {
    for (const auto& [file, bytes] : embedded::VaultFiles()) {
      if (file != name) continue;
      return {.status = 200,
              .content_type = name.ends_with(".js") ? "text/javascript; charset=utf-8"
                                                     : "text/css; charset=utf-8",
              .headers = {{"Cache-Control", "no-cache"}, {"X-Content-Type-Options", "nosniff"}},
              .body = bytes};
    }
  }
  return {.status = 404,
          .content_type = "text/plain; charset=utf-8",
          .headers = {{"X-Content-Type-Options", "nosniff"}},
          .body = "404 page not found\n"};
}

}  // namespace tarn::vaultjs
