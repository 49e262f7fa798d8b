/*
 * Queues files between the scan's order and the copy: Next refills the queue once it is at most
 * half full and takes from its front. Asking ahead moves a cursor through the same queue. Its byte
 * budget is charged when a file is asked for and credited when that file is handed out.
 */
#include "internal/backup/decided_files.h"

#include <algorithm>
#include <utility>

#include "internal/backup/paths.h"

namespace tarn::backup {
namespace {

uint64_t AskedOf(const Entry& e) {
  return std::min(static_cast<uint64_t>(std::max<int64_t>(e.size, 0)),
                  DecidedFiles::kAskedOfOne);
}

// The parent's record of the file when it has the same size and modification time there.
std::optional<ParentFiles::File> Unchanged(const ParentFiles& parent, const Entry& e) {
  const uint32_t pos = parent.FindPath(e.path);
  if (pos == ParentFiles::kNone) return std::nullopt;
  ParentFiles::File old = parent.At(pos);
  if (old.size != e.size || old.mod_time != e.mod_time) return std::nullopt;
  return old;
}

}  // namespace

std::optional<DecidedFiles::File> DecidedFiles::Next() {
  if (ahead_.size() <= kAheadFiles / 2) Decide();
  if (ahead_.empty()) return std::nullopt;
  File next = std::move(ahead_.front());
  ahead_.pop_front();
  // Counted from the front, so it shrinks with each file taken, unless asking had not come this
  // far.
  if (considered_ > 0) --considered_;
  if (next.asked) asked_bytes_ -= AskedOf(scanned_.entries[next.pos]);
  AskMore();
  return next;
}

void DecidedFiles::ReadWaited() {
  if (asking_) return;
  if (!asker_) asker_.emplace();
  asker_->Resume();
  asking_ = true;
  AskMore();
}

void DecidedFiles::Decide() {
  for (; next_ < scanned_.files.size() && ahead_.size() < kAheadFiles; ++next_) {
    const size_t pos = scanned_.files[next_];
    File file{.pos = pos};
    if (parent_ != nullptr) {
      auto old = Unchanged(*parent_, scanned_.entries[pos]);
      // A lost record leaves the file to be read though size and time match.
      if (old && !old->lost) file.unchanged = std::move(old);
    }
    ahead_.push_back(std::move(file));
  }
  AskMore();
}

void DecidedFiles::AskMore() {
  if (!asking_) return;
  if (asker_->FindsCached()) {
    asking_ = false;  // until a read waits again
    return;
  }
  // Checked before adding, so one last file may carry the total just under 1 MiB past the 32 MiB.
  for (; considered_ < ahead_.size() && asked_bytes_ < kAheadBytes; ++considered_) {
    File& f = ahead_[considered_];
    const Entry& e = scanned_.entries[f.pos];
    if (f.unchanged || AskedOf(e) == 0) continue;
    f.asked = true;
    asked_bytes_ += AskedOf(e);
    asker_->Want(SystemPath(e.path), AskedOf(e));
  }
}

}  // namespace tarn::backup
