/*
 * Pure string work for the save dialog: cleans a proposed name and picks the filter from its
 * ending.
 */
#include "cmd/tarnex-app/text_file.h"

#include <algorithm>
#include <cctype>

namespace tarn::app {

std::string SafeFileName(std::string_view name) {
  constexpr std::string_view kUnsafe = "<>:\"/\\|?*";
  std::string out(name);
  for (char& c : out) {
    // Without the cast, UTF-8 bytes from 0x80 up could be negative and count as control
    // characters. "a/b?.csv" becomes "a_b_.csv".
    if (static_cast<unsigned char>(c) < 32 || kUnsafe.find(c) != std::string_view::npos) c = '_';
  }
  return out;
}

FileFilter SaveFilter(std::string_view safe_name) {
  std::string lower(safe_name);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower.ends_with(".csv")) return {"CSV files", "*.csv"};
  return {"Text files", "*.txt"};
}

}  // namespace tarn::app
