/*
 * Builds the route commands' output from a status or a list and turns their words into ids,
 * without requests or output of its own. Tables are gathered as tab-separated rows and aligned by
 * Table at the end, while the via list keeps its tabs. Both id parsers share ParseWhole, so they
 * differ only in number type and in the optional plus.
 */
#include "cmd/tarnex/route_text.h"

#include <fmt/format.h>

#include <charconv>

#include "cmd/tarnex/status_lines.h"
#include "cmd/tarnex/text_forms.h"
#include "internal/control/country.h"

namespace tarn::cli {
namespace {

// The whole word as a number of type T, digits only (from_chars takes a leading
// minus for signed types and no plus).
template <class T>
std::optional<T> ParseWhole(std::string_view word) {
  T value{};
  const char* end = word.data() + word.size();
  auto [ptr, ec] = std::from_chars(word.data(), end, value, 10);
  // All three checks are needed: "7x" parses as 7 but stops before the end, and an out-of-range
  // number sets ec.
  if (word.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace

std::string ExitTable(const std::vector<control::Exit>& exits) {
  std::vector<std::string> rows{"ID\tCOUNTRY\tCITY"};
  for (const control::Exit& e : exits) {
    rows.push_back(fmt::format("{}\t{}\t{}", e.id, control::CountryName(e.country_code), e.city));
  }
  return Table(rows);
}

std::string ViaText(const client::Status& st, base::Time now) {
  std::string out = ViaLine(st, now) + "\n";
  for (const client::PeerStatus& p : st.peers) {
    if (p.node.share_net) out += fmt::format("  {}\t{}\t{}\n", p.node.id, p.node.name, p.node.ip);
  }
  return out;
}

std::string ShareText(const client::Status& st) {
  if (!st.share.enabled) return "sharing: off\n";
  return fmt::format(
      "sharing: on — other devices may use this PC's network "
      "({} connections now, {} in total)\n",
      st.share.stats.flows, st.share.stats.total);
}

std::optional<int64_t> ParseLocationId(std::string_view word) {
  if (word.starts_with('+')) {
    word.remove_prefix(1);
    // Without this, "+-3" would lose its plus and be read as -3.
    if (word.starts_with('-')) return std::nullopt;
  }
  return ParseWhole<int64_t>(word);
}

std::optional<uint32_t> ParseDeviceId(std::string_view word) { return ParseWhole<uint32_t>(word); }

}  // namespace tarn::cli
