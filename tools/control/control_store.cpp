#include "tools/control/control_store.h"

#include "internal/base/json.h"

namespace tarn::controlserver {

base::Result<std::unique_ptr<ControlStore>> ControlStore::Open(std::string path, base::LogFn log) {
  auto store = std::unique_ptr<ControlStore>(new ControlStore(path));
  if (path.empty()) return store;
  auto saved = StateJournal::Load(path, log);
  if (!saved) return base::Fail(saved.error());
  if (saved->snapshot) {
    auto file = base::json::Decode<StateFile>(*saved->snapshot);
    if (!file) return base::Fail(base::Errorf("state: {}: {}", path, file.error()));
    store->state_ = ControlState::FromFile(std::move(*file));
  }
  for (const RecordChange& c : saved->changes) {
    if (auto r = store->state_.Apply(c); !r) {
      return base::Fail(base::Errorf("state: {}.journal: {}", path, r.error()));
    }
  }
  // A journal with changes is folded into the state file at once, and a missing state file
  // is written, so that the file always holds the state as of the last start.
  const bool fold = !saved->snapshot || !saved->changes.empty();
  auto journal =
      StateJournal::Start({.path = path, .log = std::move(log)}, store->state_.Records(), fold);
  if (!journal) return base::Fail(journal.error());
  store->journal_ = std::move(*journal);
  return store;
}

}  // namespace tarn::controlserver
