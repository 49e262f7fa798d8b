// The password manager's files as the local web page loads them: vault.js, vault-ui.js and
// vault.css, carried in the program. A pure function over constant data; safe from any
// thread.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

namespace tarn::vaultjs {

struct FileReply {
  int status = 200;
  std::string_view content_type;
  std::vector<std::pair<std::string_view, std::string_view>> headers;  // besides the type
  std::string_view body;
};

// The answer to a GET of `path`: the file named by its last element when it is one of the
// password manager's, else 404 "404 page not found" in plain text.
FileReply ServeFile(std::string_view path);

}  // namespace tarn::vaultjs
