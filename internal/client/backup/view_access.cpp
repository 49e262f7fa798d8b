#include "internal/client/backup/view_access.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "internal/platform/account.h"

namespace tarn::client {
namespace {

// Whether an account could find a path: pass through the folders above it and list the one
// that holds it (a name in a folder it may only pass through is not its to see), judged by
// their owner, group and bits as they are now; a folder that cannot be judged counts as closed.
class Reach {
 public:
  explicit Reach(std::optional<platform::Account> who) : who_(std::move(who)) {}

  bool Path(const std::string& path) {
    if (!who_ || path.empty() || path.front() != '/') return false;
    const size_t last = path.find_last_of('/');
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      const unsigned want = slash == last ? 05 : 01;
      if ((Folder(path.substr(0, slash)) & want) != want) return false;
    }
    return true;
  }

 private:
  // The account's bits on the folder: its owner's, its group's or everyone's.
  unsigned Folder(const std::string& dir) {
    if (auto known = seen_.find(dir); known != seen_.end()) return known->second;
    struct stat st {};
    unsigned bits = 0;
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      bits = st.st_mode & 07;
      if (st.st_uid == who_->id) {
        bits = (st.st_mode >> 6) & 07;
      } else if (std::find(who_->groups.begin(), who_->groups.end(), st.st_gid) !=
                 who_->groups.end()) {
        bits = (st.st_mode >> 3) & 07;
      }
    }
    return seen_[dir] = bits;
  }

  const std::optional<platform::Account> who_;
  std::map<std::string, unsigned> seen_;
};

void KeepReachable(std::vector<backup::Skip>& skips, Reach& reach) {
  std::erase_if(skips, [&](const backup::Skip& s) { return !reach.Path(s.path); });
}

void KeepReachable(std::optional<backup::Alert>& alert, Reach& reach) {
  if (!alert) return;
  std::erase_if(alert->examples, [&](const std::string& p) { return !reach.Path(p); });
}

void KeepReachable(backup::Progress& progress, Reach& reach) {
  if (!reach.Path(progress.current)) progress.current.clear();
}

}  // namespace

void HideUnreachable(BackupView& v, const Caller& caller) {
  if (caller.standing == Standing::kAdministrator || caller.standing == Standing::kService) return;
  std::optional<platform::Account> who;
  if (caller.account) {
    if (auto found = platform::FindAccount(*caller.account)) who = std::move(*found);
  }
  Reach reach(std::move(who));
  if (v.running) KeepReachable(v.running->progress, reach);
  if (v.last) {
    KeepReachable(v.last->skips, reach);
    KeepReachable(v.last->alert, reach);
  }
  KeepReachable(v.alert, reach);
  if (v.restore) {
    KeepReachable(v.restore->progress, reach);
    if (v.restore->result) {
      KeepReachable(v.restore->result->errors, reach);
      KeepReachable(v.restore->result->held, reach);
    }
  }
}

}  // namespace tarn::client
