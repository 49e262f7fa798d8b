#include "internal/client/state.h"

#include <cstdlib>

#include "internal/base/files.h"
#include "internal/base/system_error.h"
#include "internal/client/owner_files.h"
#include "internal/client/state_dir.h"

namespace tarn::client {
namespace {

std::string BackupPath(std::string_view folder) {
  return StatePath(folder) + std::string(kBackupSuffix);
}

std::string TempPath(std::string_view folder) {
  return StatePath(folder) + std::string(kTempSuffix);
}

std::string_view BaseName(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

base::Result<State> ReadState(const std::string& path) {
  auto text = base::ReadFileIfExists(path);
  if (!text) return base::Fail(text.error());
  if (!*text) return base::Fail(base::ErrnoError(fmt::format("open {}", path), ENOENT));
  auto st = json::Decode<State>(**text);
  if (!st) return base::Fail(base::Errorf("{}: {}", BaseName(path), st.error()));
  return st;
}

}  // namespace

std::string DefaultStateDir() {
  const char* env = std::getenv("TARNEX_STATE_DIR");
  if (env != nullptr && *env != '\0') return env;
  return SystemStateDir();
}

std::string StatePath(std::string_view folder) {
  std::string path(folder);
  if (!path.empty() && path.back() != '/') path += '/';
  path += kStateFileName;
  return path;
}

base::Result<State> LoadState(std::string_view folder) {
  // An empty folder name would read whatever "state.json" lies in the working folder.
  if (folder.empty()) return base::Fail(base::Error("no state folder given"));
  auto st = ReadState(StatePath(folder));
  if (st) return st;
  if (auto backup = ReadState(BackupPath(folder))) return backup;
  return st;
}

base::Result<void> State::Save(std::string_view folder) const {
  if (folder.empty()) return {};
  if (auto r = MakeOwnerDirs(std::string(folder)); !r) return r;
  const std::string path = StatePath(folder);
  const std::string temp = TempPath(folder);
  if (auto r = WriteSynced(temp, json::Encode(*this, {.indent = 2})); !r) return r;
  // Only a copy that still decodes is worth keeping; a damaged one would push out the last
  // good backup.
  if (ReadState(path)) {
    if (auto r = RestrictToOwner(path); !r) return r;
    if (auto r = ReplaceFile(path, BackupPath(folder)); !r) return r;
  }
  return ReplaceFile(temp, path);
}

base::Result<void> Delete(std::string_view folder) {
  // Without a folder there is nothing of ours to delete.
  if (folder.empty()) return {};
  if (auto r = RemoveIfPresent(BackupPath(folder)); !r) return r;
  if (auto r = RemoveIfPresent(TempPath(folder)); !r) return r;
  return RemoveIfPresent(StatePath(folder));
}

base::Result<keys::PrivateKey> State::EnsureKey() {
  if (!private_key.empty()) return keys::ParsePrivateKey(private_key);
  auto key = keys::NewPrivateKey();
  if (!key) return key;
  private_key = key->String();
  return key;
}

}  // namespace tarn::client
