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
// that holds it and every one below the chosen folder it lies in (a name in a folder it may
// only pass through is not its to see; a chosen folder's own path is known), judged by their
// owner, group and bits as they are now; a folder that cannot be judged counts as closed.
class Reach {
 public:
  Reach(std::optional<platform::Account> who, std::vector<std::string> chosen)
      : who_(std::move(who)), chosen_(std::move(chosen)) {}

  bool Path(const std::string& path) {
    if (!who_ || path.empty() || path.front() != '/') return false;
    const size_t last = path.find_last_of('/');
    size_t nearest = 0;  // the length of the innermost chosen folder that holds the path
    for (const std::string& c : chosen_) {
      const std::string_view folder = std::string_view(c).substr(0, c.find_last_not_of('/') + 1);
      if (folder.size() > nearest && path.starts_with(folder) && path[folder.size()] == '/') {
        nearest = folder.size();
      }
    }
    const size_t listed_from = nearest != 0 ? nearest : last;  // folders from here are listed
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      const unsigned want = slash >= listed_from ? 05 : 01;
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
  const std::vector<std::string> chosen_;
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
  Reach reach(std::move(who), v.folders.value_or(std::vector<std::string>{}));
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
