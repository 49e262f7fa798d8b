#include "internal/vaultjs/serve_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tarn::vaultjs {
namespace {

std::string SourceFile(const std::string& name) {
  std::ifstream in(std::string(VAULTJS_SOURCE_DIR) + "/" + name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Each of the three names is served byte for byte as its source was at build time, with the
// headers the page relies on; a name the build has no file for, and any other name, are 404.
TEST(ServeFile, ServesThePasswordManagersFilesAndNothingElse) {
  for (std::string name : {"vault.js", "vault-ui.js", "vault.css"}) {
    SCOPED_TRACE(name);
    const FileReply reply = ServeFile("/vault/" + name);
    if (!std::filesystem::exists(std::string(VAULTJS_SOURCE_DIR) + "/" + name)) {
      EXPECT_EQ(reply.status, 404);
      continue;
    }
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, SourceFile(name));
    EXPECT_EQ(reply.content_type, name.ends_with(".js") ? "text/javascript; charset=utf-8"
                                                         : "text/css; charset=utf-8");
    EXPECT_EQ(reply.headers, (std::vector<std::pair<std::string_view, std::string_view>>{
                                 {"Cache-Control", "no-cache"},
                                 {"X-Content-Type-Options", "nosniff"}}));
  }
  for (std::string_view path : {"/vault/vault_client_test.js", "/vault/control_fixture.js",
                                "/vault/", "/vault/VAULT.JS", "/vault/../vault.js.map", "",
                                "///", "/vault/readme.txt"}) {
    SCOPED_TRACE(path);
    const FileReply reply = ServeFile(path);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, "404 page not found\n");
    EXPECT_EQ(reply.content_type, "text/plain; charset=utf-8");
  }
  // Only the last element names the file, trailing slashes dropped.
  EXPECT_EQ(ServeFile("/anything/vault.js").status, 200);
  EXPECT_EQ(ServeFile("/vault/vault.css//").body, SourceFile("vault.css"));
}

}  // namespace
}  // namespace tarn::vaultjs
