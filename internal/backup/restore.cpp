#include "internal/backup/restore.h"

#include "internal/backup/chunk_fetcher.h"
#include "internal/backup/dest_map.h"
#include "internal/backup/files.h"
#include "internal/backup/paths.h"

namespace tarn::backup {
namespace {

constexpr unsigned kFolderMode = 0755;
constexpr unsigned kFileMode = 0644;
constexpr std::string_view kTempEnding = ".tnxrestore";
constexpr int kDefaultWorkers = 4;

std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

base::Time TimeOfNanos(int64_t ns) { return base::Time(std::chrono::nanoseconds(ns)); }

int64_t NanosOf(base::Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Writes the file that `fill` fills under a temporary name beside the target, gives it the
// modification time (Unix nanoseconds, 0 for none) and renames it over the target. The
// temporary file is gone whatever fails.
template <class Fill>
base::Result<void> WriteBeside(const std::string& target, int64_t mod_time, Fill&& fill) {
  if (auto r = MakeFolders(FolderOf(target), kFolderMode); !r) return r;
  const std::string tmp = target + std::string(kTempEnding);
  auto file = NewFile::Create(tmp, kFileMode);
  if (!file) return base::Fail(file.error());
  base::Result<void> written = fill(*file);
  if (written && mod_time != 0) (void)file->SetTimes(TimeOfNanos(mod_time));  // a nicety
  if (auto closed = file->Close(); written && !closed) written = closed;
  if (written) written = RenameReplacing(tmp, target);
  if (!written) (void)RemoveFile(tmp);
  return written;
}

}  // namespace

// One restore's work on its caller's thread.
class Restorer {
 public:
  Restorer(const base::Context& ctx, const RestoreOptions& o)
      : ctx_(ctx),
        o_(o),
        pacer_(o.clock != nullptr ? *o.clock : base::RealClock()),
        map_(o.paths, o.destination, o.manifest->roots) {}

  Restored Run() {
    const std::vector<const Entry*> selected = o_.manifest->Select(o_.paths);
    progress_.phase = "restoring";
    struct Planned {
      const Entry* entry;
      base::Result<std::string> final_path;
    };
    std::vector<Planned> files;
    std::vector<std::string> ids;  // the chunks to fetch, in the order they are written
    for (const Entry* e : selected) {
      if (e->dir) {
        CreateFolder(*e);
        continue;
      }
      ++progress_.files;
      progress_.bytes += e->size;
      files.push_back({e, map_.Map(e->path, false)});
      if (files.back().final_path) ids.insert(ids.end(), e->chunks.begin(), e->chunks.end());
    }
    Report();
    ChunkFetcher fetcher(ctx_, *o_.store, *o_.cipher, std::move(ids),
                         o_.workers > 0 ? o_.workers : kDefaultWorkers);
    for (const Planned& f : files) {
      const Entry& e = *f.entry;
      if (auto err = ctx_.Err()) return Ended(*err);
      if (!f.final_path) {
        out_.result.errors.push_back({e.path, f.final_path.error().Text()});
        continue;
      }
      progress_.current = *f.final_path;
      const std::string target = o_.stage ? o_.stage(*f.final_path) : *f.final_path;
      size_t fetched = 0;
      auto written = File(target, e, fetcher, fetched);
      // The chunks of a file given up stand in line before the next file's.
      for (; fetched < e.chunks.size(); ++fetched) (void)fetcher.Next();
      if (!written) {
        if (auto err = ctx_.Err()) return Ended(*err);
        out_.result.errors.push_back({e.path, written.error().Text()});
        continue;
      }
      ++out_.result.files;
      out_.result.bytes += e.size;
      if (o_.stage) out_.result.staged_.push_back({e.path, target, *f.final_path, e.size});
    }
    progress_.done = progress_.bytes;
    Report();
    return std::move(out_);
  }

 private:
  // A folder whose mapping is refused is passed over; one that cannot be made lets its files
  // fail on their own.
  void CreateFolder(const Entry& e) {
    auto mapped = map_.Map(e.path, true);
    if (!mapped) return;
    if (o_.stage) {
      out_.result.dirs_.push_back(*mapped);
    } else {
      (void)MakeFolders(*mapped, kFolderMode);
    }
  }

  Restored Ended(base::Error err) {
    out_.err = std::move(err);
    return std::move(out_);
  }

  void Report() {
    if (o_.on_progress) o_.on_progress(progress_);
  }

  base::Result<void> File(const std::string& target, const Entry& e, ChunkFetcher& fetcher,
                          size_t& fetched) {
    return WriteBeside(target, e.mod_time, [&](NewFile& file) -> base::Result<void> {
      int64_t written = 0;
      for (; fetched < e.chunks.size();) {
        if (auto err = ctx_.Err()) return base::Fail(*err);
        auto plain = fetcher.Next();
        ++fetched;
        if (!plain) return base::Fail(plain.error());
        if (auto r = file.Write(*plain); !r) return r;
        written += static_cast<int64_t>(plain->size());
        progress_.done += static_cast<int64_t>(plain->size());
        if (o_.on_progress && pacer_.Due()) Report();
      }
      if (written != e.size) {
        return base::Fail(
            base::Errorf("the chunks hold {} bytes where the snapshot lists {}", written, e.size));
      }
      return {};
    });
  }

  const base::Context& ctx_;
  const RestoreOptions& o_;
  ProgressPacer pacer_;
  DestMapper map_;
  Progress progress_;
  Restored out_;
};

Restored Restore(const base::Context& ctx, const RestoreOptions& o) {
  if (o.store == nullptr || o.cipher == nullptr || o.manifest == nullptr) {
    return {.err = base::Error("restore: a store, a key and a snapshot are required")};
  }
  bool any = false;
  for (const auto& e : o.manifest->entries) {
    if (o.paths.empty() || std::any_of(o.paths.begin(), o.paths.end(),
                                       [&](const auto& p) { return Under(e.path, p); })) {
      any = true;
      break;
    }
  }
  if (!any) return {.err = base::Error("nothing in this snapshot matches the chosen paths")};
  return Restorer(ctx, o).Run();
}

void RestoreResult::Commit(const std::map<std::string, std::string>& flagged) {
  for (const auto& dir : dirs_) (void)MakeFolders(dir, kFolderMode);
  files = 0;
  bytes = 0;
  for (const Staged& s : staged_) {
    if (auto reason = flagged.find(s.held); reason != flagged.end()) {
      (void)RemoveFile(s.held);
      held.push_back({s.path, reason->second});
      continue;
    }
    if (auto info = StatFile(s.held); !info) {
      // Only a file known to be gone was removed by the check; anything else failed it.
      if (IsNotExist(info.error())) {
        held.push_back({s.path, std::string(kRemovedWhileChecked)});
      } else {
        (void)RemoveFile(s.held);
        errors.push_back({s.path, info.error().Text()});
      }
      continue;
    }
    if (auto r = MoveFile(s.held, s.final); !r) {
      (void)RemoveFile(s.held);
      errors.push_back({s.path, r.error().Text()});
      continue;
    }
    ++files;
    bytes += s.size;
  }
  staged_.clear();
  dirs_.clear();
}

void RestoreResult::Discard() {
  for (const Staged& s : staged_) (void)RemoveFile(s.held);
  files = 0;
  bytes = 0;
  staged_.clear();
  dirs_.clear();
}

base::Result<void> MoveFile(const std::string& from, const std::string& to) {
  if (auto r = MakeFolders(FolderOf(to), kFolderMode); !r) return r;
  if (RenameReplacing(from, to)) return {};
  auto source = ReadOnlyFile::Open(from);
  if (!source) return base::Fail(source.error());
  auto copied =
      WriteBeside(to, NanosOf(source->Info().mod_time), [&](NewFile& file) -> base::Result<void> {
        base::Bytes buf(1 << 20);
        for (;;) {
          auto n = source->Read(buf);
          if (!n) return base::Fail(n.error());
          if (*n == 0) return {};
          if (auto r = file.Write(base::ByteView(buf).first(*n)); !r) return r;
        }
      });
  if (!copied) return copied;
  return RemoveFile(from);
}

}  // namespace tarn::backup
