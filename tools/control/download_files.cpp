/*
 * Turns a Range header into a span of bytes, hands out the faults scripted for a file, and reads
 * the span in pieces for the answer. ParseRange settles the span before a FileBody is built from
 * its start and length. FileBody::Next then reads at the position that sent_ has reached and moves
 * sent_ on, so the calls must come one after another. A fault leaves DownloadFaults as a copy, so
 * Clear does not change a download under way.
 */
#include "tools/control/download_files.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "internal/base/strings.h"

namespace tarn::controlserver {
namespace {

constexpr uint64_t kPiece = 64 << 10;
// A paced body goes out in pieces of a tenth of a second's worth.
constexpr auto kPaceStep = std::chrono::milliseconds(100);

// The end check refuses trailing text and from_chars takes no sign for an unsigned type, so "3x",
// "-3" and a value past 64 bits all give nothing instead of part of a number.
std::optional<uint64_t> Number(std::string_view s) {
  s = base::TrimSpace(s);
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

}  // namespace

RangeAsk ParseRange(std::string_view header, uint64_t size) {
  header = base::TrimSpace(header);
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return {};
  header.remove_prefix(kUnit.size());
  const size_t dash = header.find('-');
  if (dash == std::string_view::npos || header.find(',') != std::string_view::npos) return {};
  const std::string_view from = base::TrimSpace(header.substr(0, dash));
  const std::string_view to = base::TrimSpace(header.substr(dash + 1));
  const RangeAsk unsatisfiable{.kind = RangeAsk::kUnsatisfiable};
  if (from.empty()) {  // the last N bytes
    const auto n = Number(to);
    if (!n) return {};
    if (*n == 0 || size == 0) return unsatisfiable;
    // A suffix longer than the file is cut to the file: of 10 bytes, "-3" gives 7 to 9 and "-30"
    // gives 0 to 9. An empty file has returned above, so size - 1 cannot wrap.
    return {.kind = RangeAsk::kPart, .range = {size - std::min(*n, size), size - 1}};
  }
  const auto first = Number(from);
  const auto last = to.empty() ? std::optional<uint64_t>(UINT64_MAX) : Number(to);
  // The order is checked before the size, so a reversed range asks for the whole file even when it
  // starts past the end.
  if (!first || !last || *last < *first) return {};
  if (*first >= size) return unsatisfiable;
  return {.kind = RangeAsk::kPart, .range = {*first, std::min(*last, size - 1)}};
}

void DownloadFaults::Add(TestDownload fault) {
  std::lock_guard lock(mu_);
  faults_.push_back(std::move(fault));
}

void DownloadFaults::Clear() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

std::optional<TestDownload> DownloadFaults::Take(std::string_view file) {
  std::lock_guard lock(mu_);
  const auto it =
      std::ranges::find_if(faults_, [&](const TestDownload& f) { return f.file == file; });
  if (it == faults_.end()) return std::nullopt;
  TestDownload fault = *it;
  // A count of 1 is used up by this take, while a count of 0 or less stays until Clear. The copy
  // above comes first because erase ends the life of the entry.
  if (it->count > 0 && --it->count == 0) faults_.erase(it);
  return fault;
}

FileBody::FileBody(base::UniqueFd fd, uint64_t first, uint64_t length,
                   std::optional<TestDownload> fault)
    : fd_(std::move(fd)), first_(first), length_(length), fault_(std::move(fault)) {}

BodySource::Piece FileBody::Next() {
  uint64_t want = std::min(kPiece, length_ - sent_);
  Piece piece;
  if (fault_) {
    // Shortens the piece so that it ends exactly at the offset: a cut at 70000 gives pieces of
    // 65536 and 4464 bytes.
    const auto limit = [&](int64_t at) {
      if (at > 0 && sent_ < static_cast<uint64_t>(at)) {
        want = std::min(want, static_cast<uint64_t>(at) - sent_);
      }
    };
    if (fault_->cut_after > 0 && sent_ >= static_cast<uint64_t>(fault_->cut_after)) return {};
    limit(fault_->cut_after);
    limit(fault_->pause_after);
    if (fault_->pause_after > 0 && !paused_ &&
        sent_ >= static_cast<uint64_t>(fault_->pause_after)) {
      paused_ = true;
      piece.pause = std::chrono::milliseconds(fault_->pause_ms);
    }
    if (fault_->bytes_per_second > 0) {
      const auto step = static_cast<uint64_t>(fault_->bytes_per_second) * kPaceStep.count() / 1000;
      // A rate of 50000 gives 5000 bytes a step. A rate below 10 rounds down to 0, and the minimum
      // of one byte keeps the piece from being empty.
      want = std::min(want, std::max<uint64_t>(step, 1));
      piece.pause += kPaceStep;
    }
  }
  piece.bytes.resize(want);
  size_t got = 0;
  while (got < want) {
    const ssize_t n = pread(fd_.Get(), piece.bytes.data() + got, want - got,
                            static_cast<off_t>(first_ + sent_ + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the file shrank or fails: the answer ends short
    got += static_cast<size_t>(n);
  }
  piece.bytes.resize(got);
  if (fault_ && fault_->wrong) {
    for (char& c : piece.bytes) c = static_cast<char>(~c);
  }
  sent_ += got;
  return piece;
}

}  // namespace tarn::controlserver
