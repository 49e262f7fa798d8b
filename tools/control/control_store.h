// What tarnex-control knows (a ControlState) under one lock, kept on disk as the state file
// and a journal of the records changed since (state_journal.h). A change saves only the
// records it changed, and the saving happens on the journal's thread, never under the lock
// that requests take. A change either waits until it is on disk (a registration: a node must
// not lose its token) or leaves that to the journal (a map report, which the next poll sends
// again anyway).
//
// A change that fails is undone whole. A change whose save fails stays in memory (others may
// have seen it): a waiting caller gets the failure, and the journal saves it with its next
// successful write. Without a path nothing is saved. Safe from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "tools/control/control_state.h"
#include "tools/control/state_journal.h"

namespace tarn::controlserver {

enum class Save {
  kWait,   // the change returns once it is on disk
  kLater,  // the change returns at once; the journal saves it soon
};

class ControlStore {
 public:
  // Loads the state file and the changes journaled since (a missing file is an empty state).
  static base::Result<std::unique_ptr<ControlStore>> Open(std::string path, base::LogFn log);

  // Calls fn(const ControlState&) under the lock and returns its result.
  template <class F>
  auto Read(F&& fn) const {
    std::lock_guard lock(mu_);
    return fn(static_cast<const ControlState&>(state_));
  }

  // Calls fn(ControlTx&) under the lock; fn returns a base::Result, and a failure undoes
  // everything it changed.
  template <class F>
  auto Update(F&& fn, Save save = Save::kWait) -> std::invoke_result_t<F, ControlTx&> {
    uint64_t seq = 0;
    auto result = [&]() -> std::invoke_result_t<F, ControlTx&> {
      std::lock_guard lock(mu_);
      ControlTx tx(state_);
      auto r = fn(tx);
      if (!r) return r;
      std::vector<RecordChange> changes = tx.Commit();
      if (journal_ && !changes.empty()) seq = journal_->Queue(std::move(changes));
      return r;
    }();
    if (!result || seq == 0 || save == Save::kLater) return result;
    if (auto w = journal_->Flush(seq); !w) return base::Fail(w.error());
    return result;
  }

  const std::string& Path() const { return path_; }

 private:
  explicit ControlStore(std::string path) : path_(std::move(path)) {}

  const std::string path_;
  mutable std::mutex mu_;
  ControlState state_;
  std::unique_ptr<StateJournal> journal_;
};

}  // namespace tarn::controlserver
