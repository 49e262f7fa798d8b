/*
 * Collects a request body in a nameless file and hands it over as a read-only memory mapping. Data
 * passes from Spool::Create through repeated Append calls to Finish, where a StoreBody takes over
 * from the descriptor. Moves leave the source at -1 or null, so its destructor releases nothing.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "internal/backup/server_body.h"

namespace tarn::backup {
namespace {

base::Error Errno(std::string_view what) {
  return base::Errorf("request body: {}: {}", what, std::strerror(errno));
}

// An unnamed file where the system has them; else a named one, unlinked at once.
int OpenUnnamed(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // ENOENT can also mean that the folder is missing; mkostemp then fails too and the caller gets
  // its error.
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != ENOENT)) return fd;
  std::string path = folder + "/.body-XXXXXX";
  fd = ::mkostemp(path.data(), O_CLOEXEC);
  // mkostemp has filled in the X's, so this removes the real name while the descriptor keeps the
  // data.
  if (fd >= 0) ::unlink(path.c_str());
  return fd;
}

}  // namespace

StoreBody::StoreBody(StoreBody&& o) noexcept
    : bytes_(std::move(o.bytes_)),
      map_(std::exchange(o.map_, nullptr)),
      map_size_(std::exchange(o.map_size_, 0)) {}

StoreBody& StoreBody::operator=(StoreBody&& o) noexcept {
  if (this != &o) {
    // Must come before map_ is overwritten, or the old mapping would leak.
    Unmap();
    bytes_ = std::move(o.bytes_);
    map_ = std::exchange(o.map_, nullptr);
    map_size_ = std::exchange(o.map_size_, 0);
  }
  return *this;
}

StoreBody::~StoreBody() { Unmap(); }

void StoreBody::Unmap() {
  if (map_ != nullptr) ::munmap(const_cast<void*>(map_), map_size_);
  map_ = nullptr;
  map_size_ = 0;
}

base::ByteView StoreBody::View() const {
  if (map_ != nullptr) return {static_cast<const uint8_t*>(map_), map_size_};
  return bytes_;
}

base::Result<StoreBody::Spool> StoreBody::Spool::Create(const std::string& folder) {
  const int fd = OpenUnnamed(folder);
  if (fd < 0) return base::Fail(Errno("temporary file in " + folder));
  return Spool(fd);
}

StoreBody::Spool::Spool(Spool&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), size_(std::exchange(o.size_, 0)) {}

StoreBody::Spool::~Spool() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<void> StoreBody::Spool::Append(base::ByteView data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(Errno("write"));
    // A write may be partial: 60 of 100 bytes taken leave 40 for the next turn.
    data = data.subspan(static_cast<size_t>(n));
    size_ += static_cast<size_t>(n);
  }
  return {};
}

base::Result<StoreBody> StoreBody::Spool::Finish() {
  // mmap rejects a zero length; the descriptor stays for the destructor to close.
  if (size_ == 0) return StoreBody();
  void* map = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
  if (map == MAP_FAILED) return base::Fail(Errno("map"));
  // What the route reads is read once, front to back.
  ::madvise(map, size_, MADV_SEQUENTIAL);
  // The mapping outlives the descriptor, which can therefore be closed at once.
  StoreBody body(map, std::exchange(size_, 0));
  ::close(std::exchange(fd_, -1));
  return body;
}

}  // namespace tarn::backup
