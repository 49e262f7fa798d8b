#include "internal/antivirus/text.h"

#include <algorithm>
#include <cctype>

#include "internal/base/json.h"

namespace tarn::antivirus {

std::string_view TrimSpace(std::string_view text) {
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::string ToLower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string Quote(std::string_view text) {
  return base::json::Write(boost::json::string(text), {.escape_html = false});
}

}  // namespace tarn::antivirus
