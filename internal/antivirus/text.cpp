/*
 * Lowers text byte by byte, and quotes it by writing it as a JSON string.
 */
#include "internal/antivirus/text.h"

#include <algorithm>
#include <cctype>

#include "internal/base/json.h"

namespace tarn::antivirus {

std::string ToLower(std::string_view text) {
  std::string out(text);
  // The unsigned parameter matters: std::tolower is undefined for negative values other than EOF.
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string Quote(std::string_view text) {
  return base::json::Write(boost::json::string(text), {.escape_html = false});
}

}  // namespace tarn::antivirus
