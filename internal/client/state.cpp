#include "internal/client/state.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <fmt/ranges.h>

#include "internal/base/clock.h"
#include "internal/base/files.h"
#include "internal/base/system_error.h"
#include "internal/base/time.h"
#include "internal/client/owner_files.h"
#include "internal/client/state_dir.h"
#include "internal/control/bounds.h"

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
  if (!*text) {
    const base::Error missing = base::ErrnoError(fmt::format("open {}", path), ENOENT);
    return base::Fail(base::Error(ErrNoState, missing.Text()).WithCause(missing));
  }
  auto st = json::Decode<State>(**text);
  if (!st) return base::Fail(base::Errorf("{}: {}", BaseName(path), st.error()));
  // Kept from a server's answer, which older versions took unbounded; 0 (the default) stays.
  if (st->poll_seconds != 0) st->poll_seconds = control::BoundPollSeconds(st->poll_seconds);
  if (auto whole = st->CheckIdentity(); !whole) {
    return base::Fail(base::Errorf("{}: {}", BaseName(path), whole.error()));
  }
  return st;
}

// "20250102-150405": the local time of the file's last change, else of now.
std::string TimeOfFile(const std::string& path) {
  // "2025/01/02 15:04:05 " as the log writes it.
  std::string stamp =
      base::LogTimestamp(ModifiedAt(path).value_or(base::RealClock().Now())).substr(0, 19);
  std::erase_if(stamp, [](char c) { return c == '/' || c == ':'; });
  std::ranges::replace(stamp, ' ', '-');
  return stamp;
}

// Where the unreadable file is kept, or why it could not be.
std::string KeepDamaged(const std::string& path) {
  auto kept = KeepUnderNewName(path, path + std::string(kDamagedSuffix) + TimeOfFile(path));
  return kept ? *kept : fmt::format("nowhere: {}", kept.error());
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

base::Result<State> LoadState(std::string_view folder, const base::LogFn& log) {
  // An empty folder name would read whatever "state.json" lies in the working folder.
  if (folder.empty()) return base::Fail(base::Error("no state folder given"));
  const std::string main_path = StatePath(folder), backup_path = BackupPath(folder);
  auto st = ReadState(main_path);
  if (st) return st;
  const bool main_there = !base::Is(st.error(), ErrNoState);
  auto backup = ReadState(backup_path);
  if (backup) {
    // The damaged file goes at the next save; a copy of it stays for whoever looks into it.
    if (main_there) {
      base::LogWarningf(log, "state: {} could not be read ({}); starting from {}, and the "
                        "damaged file is kept as {}",
                        main_path, st.error(), backup_path, KeepDamaged(main_path));
    }
    return backup;
  }
  const bool backup_there = !base::Is(backup.error(), ErrNoState);
  if (!main_there && !backup_there) return st;
  // Whatever is wrong with them, they hold the PC's keys and tokens: a later save must not
  // take them away.
  std::vector<std::string> kept;
  if (main_there) kept.push_back(KeepDamaged(main_path));
  if (backup_there) kept.push_back(KeepDamaged(backup_path));
  const base::Error& why = main_there ? st.error() : backup.error();
  const std::string names = fmt::format("{}", fmt::join(kept, " and "));
  return base::Fail(base::KindErrorf(ErrStateUnreadable, "{} (kept as {})", why, names));
}

base::Result<void> State::Save(std::string_view folder) const {
  if (folder.empty()) return {};
  if (auto r = MakeOwnerDirs(std::string(folder)); !r) return r;
  const std::string path = StatePath(folder);
  const std::string temp = TempPath(folder);
  if (auto r = base::WriteNewFileSynced(temp, json::Encode(*this, {.indent = 2})); !r) return r;
  // Only a copy that still reads as a whole State is worth keeping; a damaged one, or one
  // without an identity, would push out the last good backup.
  // The current file becomes the backup by a second name rather than a rename, so that the
  // state file is there at every moment: a reader, or a start after a crash between the two
  // steps, finds the old state or the new one.
  if (ReadState(path)) {
    if (auto r = RestrictToOwner(path); !r) return r;
    if (auto r = LinkReplacing(path, BackupPath(folder)); !r) return r;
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

base::Result<void> State::CheckIdentity() const {
  if (server_url.empty() || node_token.empty()) {
    return base::Fail(base::Error("it holds no identity (no control server or node token)"));
  }
  if (auto key = keys::ParsePrivateKey(private_key); !key) {
    return base::Fail(base::Errorf("its private key is unusable: {}", key.error()));
  }
  return {};
}

base::Result<keys::PrivateKey> State::EnsureKey() {
  if (!private_key.empty()) return keys::ParsePrivateKey(private_key);
  auto key = keys::NewPrivateKey();
  if (!key) return key;
  private_key = key->String();
  return key;
}

}  // namespace tarn::client
