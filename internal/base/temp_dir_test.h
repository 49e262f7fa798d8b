// For tests: a fresh folder of the test's own under the system's temporary folder (mkdtemp),
// removed with everything in it at the end of its scope, also where the test made parts of
// it unreadable.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace tarn::base {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "tarn") {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::filesystem::filesystem_error(
          "mkdtemp", pattern, std::error_code(errno, std::generic_category()));
    }
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  // The same as text, for calls that take a string.
  const std::string& String() const { return path_.native(); }
  // The path of `name` in the folder.
  std::string operator/(std::string_view name) const { return (path_ / name).string(); }
  // Removes everything in the folder and keeps the folder.
  void Clear() const {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(path_, ignored)) {
      std::filesystem::remove_all(entry.path(), ignored);
    }
  }

 private:
  std::filesystem::path path_;
};

}  // namespace tarn::base
