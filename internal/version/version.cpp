/*
 * Trims the version file's text and keeps the result for the process's life: the first
 * ProgramVersion call runs VersionFromFileText, later calls return the same string.
 */
#include "internal/version/version.h"

namespace tarn {

namespace version_detail {
extern const std::string_view kVersionFileText;
}

std::string VersionFromFileText(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  const size_t end = text.find_last_not_of(kSpace);
  // For "  1.2.23 \r\n\n", begin is 2 and end is 7, giving 6 characters.
  return std::string(text.substr(begin, end - begin + 1));
}

const std::string& ProgramVersion() {
  static const std::string version = VersionFromFileText(version_detail::kVersionFileText);
  return version;
}

}  // namespace tarn
