#include "internal/backup/manifest_reader.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

namespace tarn::backup {
namespace {

using boost::json::error_code;
using boost::json::string_view;

// Receives the parser's events. Events of the "entries" array's elements go to a small stack
// that yields one Entry at a time; everything else builds the rest of the document.
class ManifestHandler {
 public:
  static constexpr size_t max_object_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_array_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_key_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_string_size = std::numeric_limits<size_t>::max();

  std::vector<Entry> entries;
  boost::json::value rest;
  std::optional<base::Error> error;

  bool on_document_begin(error_code&) {
    rest_.reset();
    return true;
  }
  bool on_document_end(error_code&) {
    rest = rest_.release();
    return true;
  }

  bool on_object_begin(error_code& ec) {
    ++depth_;
    if (depth_ == 1) topObject_ = true;
    if (mode_ == Mode::kEntriesValue) return fail(ec, "object");
    if (mode_ == Mode::kInEntries) {
      mode_ = Mode::kInEntry;
      entry_.reset();
    }
    return true;
  }

  bool on_object_end(size_t n, error_code& ec) {
    if (mode_ == Mode::kInEntry) {
      entry_.push_object(n);
      if (depth_ == kEntryDepth && !finishEntry(ec)) return false;
    } else if (depth_ == 1 && topObject_) {
      rest_.push_object(restMembers_);
    } else {
      rest_.push_object(n);
    }
    --depth_;
    return true;
  }

  bool on_array_begin(error_code& ec) {
    ++depth_;
    if (mode_ == Mode::kEntriesValue) {
      mode_ = Mode::kInEntries;
    } else if (mode_ == Mode::kInEntries) {
      return fail(ec, "array");
    }
    return true;
  }

  bool on_array_end(size_t n, error_code&) {
    if (mode_ == Mode::kInEntries) {
      mode_ = Mode::kRest;  // the entries themselves are already taken
    } else {
      target().push_array(n);
    }
    --depth_;
    return true;
  }

  bool on_key_part(string_view s, size_t, error_code&) {
    if (topKey()) {
      key_.append(s.data(), s.size());
    } else {
      target().push_chars(s);
    }
    return true;
  }

  bool on_key(string_view s, size_t, error_code&) {
    if (!topKey()) {
      target().push_key(s);
      return true;
    }
    key_.append(s.data(), s.size());
    if (key_ == "entries" || boost::algorithm::iequals(key_, "entries")) {
      mode_ = Mode::kEntriesValue;
    } else {
      rest_.push_key(key_);
      ++restMembers_;
    }
    key_.clear();
    return true;
  }

  bool on_string_part(string_view s, size_t, error_code& ec) {
    if (!scalarAllowed()) return fail(ec, "string");
    target().push_chars(s);
    return true;
  }
  bool on_string(string_view s, size_t, error_code& ec) {
    if (!scalarAllowed()) return fail(ec, "string");
    target().push_string(s);
    return true;
  }
  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(int64_t i, string_view, error_code& ec) {
    if (!scalarAllowed()) return fail(ec, "number");
    target().push_int64(i);
    return true;
  }
  bool on_uint64(uint64_t u, string_view, error_code& ec) {
    if (!scalarAllowed()) return fail(ec, "number");
    target().push_uint64(u);
    return true;
  }
  bool on_double(double d, string_view, error_code& ec) {
    if (!scalarAllowed()) return fail(ec, "number");
    target().push_double(d);
    return true;
  }
  bool on_bool(bool b, error_code& ec) {
    if (!scalarAllowed()) return fail(ec, "bool");
    target().push_bool(b);
    return true;
  }
  bool on_null(error_code&) {
    switch (mode_) {
      case Mode::kEntriesValue:
        mode_ = Mode::kRest;
        break;  // no entries
      case Mode::kInEntries:
        entries.emplace_back();
        break;  // a null entry reads as empty
      default:
        target().push_null();
    }
    return true;
  }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

 private:
  enum class Mode { kRest, kEntriesValue, kInEntries, kInEntry };
  static constexpr int kEntryDepth = 3;  // document object, entries array, entry object

  boost::json::value_stack& target() { return mode_ == Mode::kInEntry ? entry_ : rest_; }
  bool topKey() const { return depth_ == 1 && topObject_; }
  bool scalarAllowed() const { return mode_ != Mode::kEntriesValue && mode_ != Mode::kInEntries; }

  bool fail(error_code& ec, std::string_view found) {
    const std::string_view want = mode_ == Mode::kEntriesValue ? "array" : "object";
    error = base::Errorf("json: member \"entries\": cannot read {} as {}", found, want);
    ec = boost::json::error::exception;
    return false;
  }

  bool finishEntry(error_code& ec) {
    mode_ = Mode::kInEntries;
    Entry entry;
    if (auto r = base::json::FromValue(entry_.release(), entry); !r) {
      error = base::Errorf("json: member \"entries\": {}", r.error());
      ec = boost::json::error::exception;
      return false;
    }
    entries.push_back(std::move(entry));
    return true;
  }

  Mode mode_ = Mode::kRest;
  int depth_ = 0;
  bool topObject_ = false;
  size_t restMembers_ = 0;
  std::string key_;
  boost::json::value_stack rest_;
  boost::json::value_stack entry_;
};

// The manifest's own members after the summary's; the entries are taken by the handler.
struct ManifestTail {
  std::vector<Skip> Skips;
  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("skips", self.Skips);
  }
};

}  // namespace

base::Result<Manifest> decodeManifest(std::string_view text) {
  boost::json::basic_parser<ManifestHandler> parser(boost::json::parse_options{});
  error_code ec;
  const size_t used = parser.write_some(false, text.data(), text.size(), ec);
  ManifestHandler& h = parser.handler();
  if (h.error) return base::Fail(*h.error);
  if (ec) return base::Fail(base::Errorf("json: {}", ec.message()));
  if (used != text.size()) return base::Fail(base::Error("json: extra data after the document"));

  Manifest m;
  if (auto r = base::json::FromValue(h.rest, static_cast<Snapshot&>(m)); !r) {
    return base::Fail(r.error());
  }
  ManifestTail tail;
  if (auto r = base::json::FromValue(h.rest, tail); !r) return base::Fail(r.error());
  m.Skips = std::move(tail.Skips);
  m.Entries = std::move(h.entries);
  return m;
}

}  // namespace tarn::backup
