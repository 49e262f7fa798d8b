/*
 * Replaces a file with carried bytes only when the two differ. Install compares first, then writes
 * a temporary file beside the target and renames it into place, so the target itself is never
 * opened for writing. On a failed write or rename it tries to remove the temporary file.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include <sodium.h>

#include "internal/base/system_error.h"
#include "internal/wintundll/wintundll.h"

namespace tarn::wintundll {
namespace {

// A missing file, a non-regular one or one of another size is settled by stat, without reading it.
bool SameContent(const std::string& path, base::ByteView carried) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || size_t(st.st_size) != carried.size()) {
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::vector<uint8_t> have((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The file may have changed since the stat, so the size is checked again on the bytes read.
  if (have.size() != carried.size()) return false;
  uint8_t a[crypto_hash_sha256_BYTES], b[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(a, have.data(), have.size());
  crypto_hash_sha256(b, carried.data(), carried.size());
  return std::memcmp(a, b, sizeof a) == 0;
}

base::Result<void> WriteFile(const std::string& path, base::ByteView data) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return base::Fail(base::ErrnoError(errno));
  bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  int err = errno;
  // fclose flushes buffered bytes and can fail on its own; calling it first closes the file even
  // after a short write.
  ok = std::fclose(f) == 0 && ok;
  if (!ok) return base::Fail(base::ErrnoError(err != 0 ? err : EIO));
  // Sets the mode whatever the umask, or the mode of an earlier temporary file.
  if (::chmod(path.c_str(), 0644) != 0) return base::Fail(base::ErrnoError(errno));
  return {};
}

// The errors of a replacement the system refuses, as for a library that a running process
// holds loaded.
bool Refused(int err) { return err == EACCES || err == EPERM || err == EBUSY || err == ETXTBSY; }

}  // namespace

base::Result<void> Install(const std::string& target, base::ByteView carried,
                           const RenameFn& rename) {
  if (SameContent(target, carried)) return {};
  const std::string tmp = target + ".tmp";
  if (auto r = WriteFile(tmp, carried); !r) {
    ::unlink(tmp.c_str());
    return base::Fail(base::Errorf(
        "cannot write {} ({}); install NEXLOR Tarn into Program Files and run as Administrator",
        target, r.error()));
  }
  // A RenameFn may fail without setting errno; clearing it keeps an older error from being
  // reported.
  errno = 0;
  const int rc = rename ? rename(tmp, target) : std::rename(tmp.c_str(), target.c_str());
  if (rc != 0) {
    // Saved before unlink, which can overwrite errno.
    const int err = errno;
    ::unlink(tmp.c_str());
    if (Refused(err)) return {};
    return base::Fail(base::Errorf("cannot replace {}: {}", target, base::ErrnoError(err)));
  }
  return {};
}

}  // namespace tarn::wintundll
