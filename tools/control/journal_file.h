// A file that grows by appended bytes, each append on disk before it returns, for the state's
// journal of changes. An append that fails is cut off again where it can be, so that a torn
// piece never stands before later appends. One user at a time; not safe to share between
// threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/unique_fd.h"

namespace tarn::controlserver {

class JournalFile {
 public:
  // Opens the file for appending, made owner-only when it is new.
  static base::Result<JournalFile> Open(std::string path);

  base::Result<void> Append(std::string_view bytes);
  // Empties the file, on disk too.
  base::Result<void> Truncate();
  uint64_t Size() const { return size_; }

 private:
  JournalFile(std::string path, base::UniqueFd fd, uint64_t size)
      : path_(std::move(path)), fd_(std::move(fd)), size_(size) {}

  std::string path_;
  base::UniqueFd fd_;
  uint64_t size_ = 0;
};

}  // namespace tarn::controlserver
