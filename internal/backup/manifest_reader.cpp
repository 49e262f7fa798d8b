#include "internal/backup/manifest_reader.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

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

  std::vector<Entry> entries;  // unless they go to the sink
  EntrySink sink;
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
    if (depth_ == 1) top_object_ = true;
    if (mode_ == Mode::kEntriesValue) return Refuse(ec, "object");
    if (mode_ == Mode::kInEntries) {
      mode_ = Mode::kInEntry;
      entry_.reset();
    }
    return true;
  }

  bool on_object_end(size_t n, error_code& ec) {
    if (mode_ == Mode::kInEntry) {
      entry_.push_object(n);
      if (depth_ == kEntryDepth && !FinishEntry(ec)) return false;
    } else if (depth_ == 1 && top_object_) {
      rest_.push_object(rest_members_);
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
      return Refuse(ec, "array");
    }
    return true;
  }

  bool on_array_end(size_t n, error_code&) {
    if (mode_ == Mode::kInEntries) {
      mode_ = Mode::kRest;  // the entries themselves are already taken
    } else {
      Target().push_array(n);
    }
    --depth_;
    return true;
  }

  bool on_key_part(string_view s, size_t, error_code&) {
    if (TopKey()) {
      key_.append(s.data(), s.size());
    } else {
      Target().push_chars(s);
    }
    return true;
  }

  bool on_key(string_view s, size_t, error_code&) {
    if (!TopKey()) {
      Target().push_key(s);
      return true;
    }
    key_.append(s.data(), s.size());
    counted_ = boost::algorithm::iequals(key_, "files") || boost::algorithm::iequals(key_, "dirs");
    if (key_ == "entries" || boost::algorithm::iequals(key_, "entries")) {
      mode_ = Mode::kEntriesValue;
    } else {
      rest_.push_key(key_);
      ++rest_members_;
    }
    key_.clear();
    return true;
  }

  bool on_string_part(string_view s, size_t, error_code& ec) {
    if (!ScalarAllowed()) return Refuse(ec, "string");
    Target().push_chars(s);
    return true;
  }
  bool on_string(string_view s, size_t, error_code& ec) {
    if (!ScalarAllowed()) return Refuse(ec, "string");
    Target().push_string(s);
    return true;
  }
  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(int64_t i, string_view, error_code& ec) {
    if (!ScalarAllowed()) return Refuse(ec, "number");
    if (i > 0) Count(static_cast<uint64_t>(i));
    Target().push_int64(i);
    return true;
  }
  bool on_uint64(uint64_t u, string_view, error_code& ec) {
    if (!ScalarAllowed()) return Refuse(ec, "number");
    Count(u);
    Target().push_uint64(u);
    return true;
  }
  bool on_double(double d, string_view, error_code& ec) {
    if (!ScalarAllowed()) return Refuse(ec, "number");
    Target().push_double(d);
    return true;
  }
  bool on_bool(bool b, error_code& ec) {
    if (!ScalarAllowed()) return Refuse(ec, "bool");
    Target().push_bool(b);
    return true;
  }
  bool on_null(error_code& ec) {
    switch (mode_) {
      case Mode::kEntriesValue:
        mode_ = Mode::kRest;
        break;  // no entries
      case Mode::kInEntries:
        return Take(Entry{}, ec);  // a null entry reads as empty
      default:
        Target().push_null();
    }
    return true;
  }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

 private:
  enum class Mode { kRest, kEntriesValue, kInEntries, kInEntry };
  static constexpr int kEntryDepth = 3;  // document object, entries array, entry object

  // The summary's counts of files and folders come before the entries: their sum makes room
  // for the entries at once, where a list that doubles as it grows would hold its old and its
  // new array together. Only a hint: a list longer than it still grows. The counts are the
  // writing device's word, so they are taken only once the entries show a list that long is
  // likely: a manifest that claims millions and holds a few costs no room for millions.
  static constexpr size_t kMaxExpected = size_t{1} << 22;
  static constexpr size_t kTrustCountsAt = 1024;
  void MakeRoom() {
    if (entries.size() == kTrustCountsAt && expected_ > kTrustCountsAt) {
      entries.reserve(std::min(expected_, kMaxExpected));
    }
  }
  void Count(uint64_t n) {
    if (depth_ == 1 && mode_ == Mode::kRest && counted_) {
      expected_ += static_cast<size_t>(std::min<uint64_t>(n, kMaxExpected));
    }
  }

  boost::json::value_stack& Target() { return mode_ == Mode::kInEntry ? entry_ : rest_; }
  bool TopKey() const { return depth_ == 1 && top_object_; }
  bool ScalarAllowed() const { return mode_ != Mode::kEntriesValue && mode_ != Mode::kInEntries; }

  bool Refuse(error_code& ec, std::string_view found) {
    const std::string_view want = mode_ == Mode::kEntriesValue ? "array" : "object";
    error = base::Errorf("json: member \"entries\": cannot read {} as {}", found, want);
    ec = boost::json::error::exception;
    return false;
  }

  bool FinishEntry(error_code& ec) {
    mode_ = Mode::kInEntries;
    Entry entry;
    if (auto r = base::json::FromValue(entry_.release(), entry); !r) {
      error = base::Errorf("json: member \"entries\": {}", r.error());
      ec = boost::json::error::exception;
      return false;
    }
    return Take(std::move(entry), ec);
  }

  bool Take(Entry&& entry, error_code& ec) {
    if (sink) {
      if (auto r = sink(std::move(entry)); !r) {
        error = r.error();
        ec = boost::json::error::exception;
        return false;
      }
      return true;
    }
    MakeRoom();
    entries.push_back(std::move(entry));
    return true;
  }

  Mode mode_ = Mode::kRest;
  int depth_ = 0;
  bool top_object_ = false;
  size_t rest_members_ = 0;
  bool counted_ = false;  // the top-level member being read is a count of entries
  size_t expected_ = 0;
  std::string key_;
  boost::json::value_stack rest_;
  boost::json::value_stack entry_;
};

// The manifest's own members after the summary's; the entries are taken by the handler.
struct ManifestTail {
  std::vector<Skip> skips;
  std::vector<Above> above;
  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("skips", self.skips);
    v("above", self.above);
  }
};

}  // namespace

struct ManifestDecoder::Parser {
  boost::json::basic_parser<ManifestHandler> json{boost::json::parse_options{}};
};

ManifestDecoder::ManifestDecoder() : parser_(std::make_unique<Parser>()) {}
ManifestDecoder::ManifestDecoder(EntrySink sink) : ManifestDecoder() {
  parser_->json.handler().sink = std::move(sink);
}
ManifestDecoder::~ManifestDecoder() = default;

namespace {

base::Result<void> Parse(boost::json::basic_parser<ManifestHandler>& parser, bool more,
                         std::string_view text) {
  error_code ec;
  const size_t used = parser.write_some(more, text.data(), text.size(), ec);
  const ManifestHandler& h = parser.handler();
  if (h.error) return base::Fail(*h.error);
  if (ec) return base::Fail(base::Errorf("json: {}", ec.message()));
  if (used != text.size()) return base::Fail(base::Error("json: extra data after the document"));
  return {};
}

}  // namespace

base::Result<void> ManifestDecoder::Write(std::string_view piece) {
  return Parse(parser_->json, true, piece);
}

base::Result<Manifest> DecodeManifest(std::string_view text) {
  ManifestDecoder decoder;
  if (auto r = decoder.Write(text); !r) return base::Fail(r.error());
  return decoder.Finish();
}

base::Result<Manifest> ManifestDecoder::Finish() {
  if (auto r = Parse(parser_->json, false, {}); !r) return base::Fail(r.error());
  ManifestHandler& h = parser_->json.handler();
  Manifest m;
  if (auto r = base::json::FromValue(h.rest, static_cast<Snapshot&>(m)); !r) {
    return base::Fail(r.error());
  }
  ManifestTail tail;
  if (auto r = base::json::FromValue(h.rest, tail); !r) return base::Fail(r.error());
  m.skips = std::move(tail.skips);
  m.above = std::move(tail.above);
  m.entries = std::move(h.entries);
  return m;
}

}  // namespace tarn::backup
