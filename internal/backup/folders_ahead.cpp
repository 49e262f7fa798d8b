#include "internal/backup/folders_ahead.h"

#include <iterator>
#include <system_error>
#include <utility>

#include "internal/backup/files.h"
#include "internal/backup/paths.h"

namespace tarn::backup {
namespace {

// Listings at once: a folder takes a read or two of the disk, each short, so the tasks are
// many to keep the disk's queue filled where other work holds most of it.
constexpr int kTasks = 8;

}  // namespace

FoldersAhead::FoldersAhead(Enters enters) : enters_(std::move(enters)) {
  try {
    for (int i = 0; i < kTasks; ++i) {
      tasks_.push_back(base::StartTask("backup list ahead", [this] { Run(); }));
    }
  } catch (const std::system_error&) {
    // The tasks started list ahead; with none, Start lists nothing and the walk lists alone.
  }
}

FoldersAhead::~FoldersAhead() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    next_.clear();
  }
  changed_.notify_all();
  for (const auto& task : tasks_) task.Wait();
}

void FoldersAhead::Start(std::vector<std::string> next) {
  {
    std::lock_guard lock(mu_);
    if (running_ || tasks_.empty()) return;
    next_.assign(std::make_move_iterator(next.begin()), std::make_move_iterator(next.end()));
    listed_ = entered_ = cached_run_ = 0;
    running_ = !next_.empty();
  }
  changed_.notify_all();
}

bool FoldersAhead::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

void FoldersAhead::Entered() {
  {
    std::lock_guard lock(mu_);
    if (!running_) return;
    ++entered_;
  }
  changed_.notify_one();
}

void FoldersAhead::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [&] {
      return closing_ || (running_ && !next_.empty() && listed_ < entered_ + kAhead);
    });
    if (closing_) return;
    const std::string path = std::move(next_.front());
    next_.pop_front();
    ++listed_;
    ++busy_;
    lock.unlock();
    bool read_disk = false;
    std::vector<std::string> below = List(path, read_disk);
    lock.lock();
    --busy_;
    // The tasks stop only once none lists: what a listing found is always of this Start's.
    Listed(read_disk, std::move(below));
    if (next_.empty() && busy_ == 0) running_ = false;  // all listed, or stopped
  }
}

void FoldersAhead::Listed(bool read_disk, std::vector<std::string> below) {
  cached_run_ = read_disk ? 0 : cached_run_ + 1;
  if (cached_run_ >= kCachedRun) {
    next_.clear();  // the cache serves the walk, until one of its listings waits again
    return;
  }
  // The subfolders come next in the walk, before the folders after this one. Those past the
  // most the tasks may list ahead are dropped: a wide tree would otherwise pile up here, and
  // the walk starts the tasks again where it meets them.
  next_.insert(next_.begin(), std::make_move_iterator(below.begin()),
               std::make_move_iterator(below.end()));
  if (next_.size() > kAhead) next_.resize(kAhead);
  if (!below.empty()) changed_.notify_all();
}

void FoldersAhead::AddEntered(const std::string& folder, const std::vector<DirEntry>& sorted,
                              size_t from, const Enters& enters, std::vector<std::string>& out) {
  const std::string prefix = FolderPrefix(folder);
  for (size_t i = from; i < sorted.size() && out.size() < kAhead; ++i) {
    if (sorted[i].kind != FileKind::kDir) continue;
    std::string path = prefix + sorted[i].name;
    if (enters(path)) out.push_back(std::move(path));
  }
}

std::vector<std::string> FoldersAhead::List(const std::string& path, bool& read_disk) const {
  const long before = BlocksReadByThisThread();
  // Never through a link: the walk follows none below a root.
  auto opened = OpenFolder::OpenNotLink(path);
  auto listed = opened ? opened->List() : base::Fail(opened.error());
  read_disk = BlocksReadByThisThread() != before;
  std::vector<std::string> below;
  if (!listed) return below;  // the walk says what it cannot list
  SortByName(*listed);
  AddEntered(path, *listed, 0, enters_, below);
  return below;
}

}  // namespace tarn::backup
