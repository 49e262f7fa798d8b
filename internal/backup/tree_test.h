// Folders of files for the backup tests: a fresh folder per test, removed afterwards, with
// helpers to write files with given times and to read them back.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/encoding.h"
#include "internal/base/seeded_random_test.h"
#include "internal/base/temp_dir_test.h"

namespace tarn::backup {

using base::testing::SeededRandomBytes;

inline const base::Context& Background() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

// Whether `got` holds a whole HTTP answer: its head and the body of the Content-Length it names.
inline bool AnswerIsWhole(std::string_view got) {
  const size_t head = got.find("\r\n\r\n");
  if (head == std::string_view::npos) return false;
  const size_t at = got.find("Content-Length: ");
  const size_t length = at < head ? std::stoul(std::string(got.substr(at + 16, 20))) : 0;
  return got.size() >= head + 4 + length;
}

// Whether `holds` comes true within a generous while, looked at every millisecond.
template <class Holds>
bool Within(Holds&& holds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The file-system identity of another account for the calling thread while it lives, so that
// even a test run by the administrator meets a folder it may not read.
class AsOtherAccount {
 public:
  AsOtherAccount() {
    if (::geteuid() != 0) return;
    ::setfsgid(kNobody);
    ::setfsuid(kNobody);
  }
  ~AsOtherAccount() {
    if (::geteuid() != 0) return;
    ::setfsuid(0);
    ::setfsgid(0);
  }

 private:
  static constexpr uid_t kNobody = 65534;
};

class TreeTest : public testing::Test {
 protected:
  std::string Path(std::string_view rel) const { return root_ / rel; }

  // Writes the file (and its folders); with a time, sets its modification time to it.
  void Write(std::string_view rel, const base::Bytes& content, int64_t mod_time_ns = 0) const {
    std::filesystem::create_directories(std::filesystem::path(Path(rel)).parent_path());
    std::ofstream(Path(rel), std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()),
               static_cast<std::streamsize>(content.size()));
    if (mod_time_ns != 0) SetTime(rel, mod_time_ns);
  }
  void Write(std::string_view rel, std::string_view text, int64_t mod_time_ns = 0) const {
    Write(rel, base::Bytes(text.begin(), text.end()), mod_time_ns);
  }

  void SetTime(std::string_view rel, int64_t ns) const {
    struct timespec t[2];
    t[0].tv_sec = ns / 1000000000;
    t[0].tv_nsec = ns % 1000000000;
    t[1] = t[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, Path(rel).c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << rel;
  }

  // Sets every file below the folder `ago` back: a prune keeps what was stored just before it
  // began.
  void AgeFiles(std::string_view rel_dir, std::chrono::seconds ago) const {
    const auto now = std::chrono::system_clock::now();
    const auto t = std::chrono::system_clock::to_time_t(
        std::chrono::floor<std::chrono::seconds>(now - ago));
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    for (const auto& e : std::filesystem::recursive_directory_iterator(Path(rel_dir))) {
      if (!e.is_regular_file()) continue;
      ASSERT_EQ(::utimensat(AT_FDCWD, e.path().c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << e.path();
    }
  }

  static int64_t ModTime(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return -1;
    return int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Every regular file below the folder, by its path relative to it, with its content.
  static std::map<std::string, std::string> Files(const std::string& dir) {
    std::map<std::string, std::string> out;
    if (!std::filesystem::exists(dir)) return out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
      if (e.is_regular_file()) {
        out[std::filesystem::relative(e.path(), dir).string()] = Read(e.path().string());
      }
    }
    return out;
  }

  base::TempDir root_{"tarn-backup"};
};

}  // namespace tarn::backup
