/*
 * Keeps records on disk as a snapshot and a journal of later changes. Load reads both back; Start
 * takes the full set of records, opens the journal and starts the writer thread last, once the
 * image is complete. Queue numbers a group of changes, Run gathers whatever is queued and passes
 * it to Write, and Flush waits until the writer has reached a given number. The mutex covers the
 * queue, the counters and the failure, but is not held during disk work.
 */
#include "tools/control/state_journal.h"

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/json.h"

namespace tarn::controlserver {
namespace {

std::string Quoted(std::string_view s) {
  return base::json::Write(boost::json::value(boost::json::string_view(s.data(), s.size())));
}

// The value goes in as it stands, so it must be JSON without a raw newline: Load takes each
// newline as the end of a change.
std::string Line(const RecordChange& c) {
  return fmt::format(R"({{"kind":{},"key":{},"value":{}}})", Quoted(c.kind), Quoted(c.key),
                     c.json ? *c.json : "null") +
         "\n";
}

base::Result<RecordChange> ParseLine(std::string_view line) {
  auto v = base::json::Parse(line);
  if (!v) return base::Fail(v.error());
  const auto* obj = v->if_object();
  const auto* kind = obj ? obj->if_contains("kind") : nullptr;
  const auto* key = obj ? obj->if_contains("key") : nullptr;
  const auto* value = obj ? obj->if_contains("value") : nullptr;
  if (!kind || !kind->is_string() || !key || !key->is_string() || !value) {
    return base::Fail(base::Error("not a change of a record"));
  }
  RecordChange c{std::string(kind->get_string()), std::string(key->get_string()), std::nullopt};
  if (!value->is_null()) c.json = base::json::Write(*value);
  return c;
}

std::string JournalPath(const std::string& state) { return state + ".journal"; }

}  // namespace

base::Result<StateJournal::Saved> StateJournal::Load(const std::string& path,
                                                     const base::LogFn& log) {
  Saved out;
  auto snapshot = base::ReadFileIfExists(path);
  if (!snapshot) return base::Fail(base::Errorf("state: {}", snapshot.error()));
  out.snapshot = std::move(*snapshot);
  const std::string journal_path = JournalPath(path);
  auto journal = base::ReadFileIfExists(journal_path);
  if (!journal) return base::Fail(base::Errorf("state: {}", journal.error()));
  if (!*journal) return out;
  std::string_view rest = **journal;
  for (int number = 1; !rest.empty(); ++number) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    const bool whole = end != std::string_view::npos;
    rest.remove_prefix(whole ? end + 1 : rest.size());
    // A blank line is skipped but still counted, so the number in an error is the line's place in
    // the file.
    if (line.empty()) continue;
    auto change = ParseLine(line);
    // The newline is the last byte of a line, so a bad tail without one is an append that stopped
    // midway. A tail that parses is kept even without its newline, and a bad line that has one
    // fails the load.
    if (!change && !whole) {
      base::Logf(log, "state: {}: the last change was cut off; it is left out", journal_path);
      break;
    }
    if (!change) {
      return base::Fail(
          base::Errorf("state: {}: line {}: {}", journal_path, number, change.error()));
    }
    out.changes.push_back(std::move(*change));
  }
  return out;
}

std::string StateJournal::SnapshotText(const Image& image) {
  std::string out = "{";
  if (auto meta = image.find("meta"); meta != image.end() && !meta->second.empty()) {
    const std::string& members = meta->second.begin()->second;  // "{...}"
    // Drops the outer braces to put the members straight into the snapshot: {"a":1} has 7
    // characters, of which the 5 from index 1 are taken. An empty {} adds nothing, so out stays at
    // one character and the first list gets no comma before it.
    if (members.size() > 2) out.append(members, 1, members.size() - 2);
  }
  for (const auto& [kind, records] : image) {
    if (kind == "meta") continue;
    if (out.size() > 1) out += ",";
    out += fmt::format("\n{}:[", Quoted(kind + "s"));
    bool first = true;
    for (const auto& [key, json] : records) {
      out += first ? "\n" : ",\n";
      out += json;
      first = false;
    }
    out += "]";
  }
  return out + "\n}\n";
}

StateJournal::StateJournal(StateJournalOptions opts, JournalFile file, Image image)
    : opts_(std::move(opts)), file_(std::move(file)), image_(std::move(image)) {}

base::Result<std::unique_ptr<StateJournal>> StateJournal::Start(StateJournalOptions opts,
                                                                std::vector<RecordChange> records,
                                                                bool fold_now) {
  Image image;
  for (RecordChange& r : records) {
    if (r.json) image[r.kind][r.key] = std::move(*r.json);
  }
  auto file = JournalFile::Open(JournalPath(opts.path));
  if (!file) return base::Fail(base::Errorf("state: {}", file.error()));
  auto journal = std::unique_ptr<StateJournal>(
      new StateJournal(std::move(opts), std::move(*file), std::move(image)));
  // Measured even when nothing is folded now, as Write compares the journal's size with it.
  journal->snapshot_bytes_ = SnapshotText(journal->image_).size();
  if (fold_now) {
    if (auto r = journal->Fold(); !r) return base::Fail(r.error());
  }
  // The object stays at this address when the unique_ptr is moved to the caller, and the
  // destructor waits for the thread, so the pointer outlives its use.
  StateJournal* raw = journal.get();
  journal->writer_ = base::StartTask("control-state", [raw] { raw->Run(); });
  return journal;
}

StateJournal::~StateJournal() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  writer_.Wait();
  // A clean stop leaves the whole state in the state file.
  if (file_.Size() > 0 || failure_) {
    if (auto r = Fold(); !r) base::Logf(opts_.log, "state: {}", r.error());
  }
}

uint64_t StateJournal::Queue(std::vector<RecordChange> changes) {
  uint64_t seq = 0;
  {
    std::lock_guard lock(mu_);
    // Numbering and queueing under one lock keep the queue in number order; Run relies on it when
    // it takes the last entry's number for the whole batch.
    seq = ++queued_;
    queue_.emplace_back(seq, std::move(changes));
  }
  cv_.notify_all();
  return seq;
}

base::Result<void> StateJournal::Flush(uint64_t seq) {
  std::unique_lock lock(mu_);
  // If change 5 fails after 4 was saved, attempted_ is 5 and durable_ is 4, so Flush(5) returns
  // the failure while Flush(6) waits for its own attempt. Once 6 is saved, durable_ is 6 and
  // Flush(5) succeeds too.
  cv_.wait(lock, [&] { return durable_ >= seq || (attempted_ >= seq && failure_); });
  if (durable_ >= seq) return {};
  return base::Fail(*failure_);
}

void StateJournal::Run() {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, with nothing left to write
    std::vector<RecordChange> batch;
    const uint64_t last = queue_.back().first;
    for (auto& [seq, changes] : queue_) {
      for (RecordChange& c : changes) batch.push_back(std::move(c));
    }
    queue_.clear();
    // Write takes mu_ itself, and callers of Queue must not wait for the disk.
    lock.unlock();
    const bool written = Write(batch);
    lock.lock();
    attempted_ = last;
    if (written) {
      durable_ = last;
      failure_.reset();
    }
    cv_.notify_all();
  }
}

bool StateJournal::Write(const std::vector<RecordChange>& batch) {
  std::string lines;
  for (const RecordChange& c : batch) {
    if (c.json) {
      // The image changes before the disk does, so a batch whose write fails is still part of the
      // next Fold.
      image_[c.kind][c.key] = *c.json;
    } else if (auto it = image_.find(c.kind); it != image_.end()) {
      it->second.erase(c.key);
    }
    lines += Line(c);
  }
  // Behind after a failed write: only a whole snapshot brings the disk up to date.
  const bool behind = [&] {
    std::lock_guard lock(mu_);
    return failure_.has_value();
  }();
  base::Result<void> r = behind ? Fold() : file_.Append(lines);
  if (r && file_.Size() > std::max(opts_.fold_at, snapshot_bytes_)) {
    // A failure here is only logged and the batch still counts as written, since its lines were
    // already appended to the journal.
    if (auto folded = Fold(); !folded) base::Logf(opts_.log, "state: {}", folded.error());
  }
  if (!r) {
    if (!behind) base::Logf(opts_.log, "state: save: {}; the next change tries again", r.error());
    std::lock_guard lock(mu_);
    failure_ = base::Errorf("state: save: {}", r.error());
    return false;
  }
  if (behind) base::Logf(opts_.log, "state: saved again");
  return true;
}

base::Result<void> StateJournal::Fold() {
  std::string text = SnapshotText(image_);
  // The snapshot must be in place before the journal is emptied. A crash between the two leaves
  // old lines beside the new snapshot, and replaying them ends in the same state, as each holds a
  // record's whole value or its removal.
  if (auto w = base::WriteFileAtomic(opts_.path, text); !w) return base::Fail(w.error());
  snapshot_bytes_ = text.size();
  return file_.Truncate();
}

}  // namespace tarn::controlserver
