#include <locale.h>
#include <wctype.h>

#include "internal/backup/unicode.h"

namespace tarn::backup {
namespace {

// glibc's built-in C.UTF-8 carries the full Unicode case tables; asking it through a locale
// object leaves the process's own locale alone.
locale_t UnicodeLocale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

char32_t LowerRune(char32_t r) {
  const locale_t loc = UnicodeLocale();
  if (loc == nullptr) return r >= 'A' && r <= 'Z' ? r + ('a' - 'A') : r;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc));
}

char32_t UpperRune(char32_t r) {
  const locale_t loc = UnicodeLocale();
  if (loc == nullptr) return r >= 'a' && r <= 'z' ? r - ('a' - 'A') : r;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), loc));
}

}  // namespace tarn::backup
