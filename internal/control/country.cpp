/*
 * Turns a country code into an English name by binary search over a table fixed at compile time.
 * CountryName looks the code up among the sorted entries and hands the caller's own text back when
 * there is no exact match, so an unlisted code still gives something to show. A name that is found
 * lives in static storage, while a code handed back still points into the caller's string and is
 * valid only as long as that is.
 */
#include "internal/control/country.h"

#include <algorithm>
#include <array>
#include <utility>

namespace tarn::control {
namespace {

using Entry = std::pair<std::string_view, std::string_view>;

// Sorted by code for binary search; common short names rather than the ISO wording.
constexpr auto kCountries = std::to_array<Entry>({
    {"AE", "United Arab Emirates"},
    {"AL", "Albania"},
    {"AM", "Armenia"},
    {"AR", "Argentina"},
    {"AT", "Austria"},
    {"AU", "Australia"},
    {"AZ", "Azerbaijan"},
    {"BA", "Bosnia and Herzegovina"},
    {"BD", "Bangladesh"},
    {"BE", "Belgium"},
    {"BG", "Bulgaria"},
    {"BH", "Bahrain"},
    {"BR", "Brazil"},
    {"BS", "Bahamas"},
    {"BY", "Belarus"},
    {"CA", "Canada"},
    {"CH", "Switzerland"},
    {"CL", "Chile"},
    {"CN", "China"},
    {"CO", "Colombia"},
    {"CR", "Costa Rica"},
    {"CY", "Cyprus"},
    {"CZ", "Czechia"},
    {"DE", "Germany"},
    {"DK", "Denmark"},
    {"DZ", "Algeria"},
    {"EC", "Ecuador"},
    {"EE", "Estonia"},
    {"EG", "Egypt"},
    {"ES", "Spain"},
    {"FI", "Finland"},
    {"FR", "France"},
    {"GB", "United Kingdom"},
    {"GE", "Georgia"},
    {"GH", "Ghana"},
    {"GR", "Greece"},
    {"GT", "Guatemala"},
    {"HK", "Hong Kong"},
    {"HR", "Croatia"},
    {"HU", "Hungary"},
    {"ID", "Indonesia"},
    {"IE", "Ireland"},
    {"IL", "Israel"},
    {"IM", "Isle of Man"},
    {"IN", "India"},
    {"IQ", "Iraq"},
    {"IR", "Iran"},
    {"IS", "Iceland"},
    {"IT", "Italy"},
    {"JO", "Jordan"},
    {"JP", "Japan"},
    {"KE", "Kenya"},
    {"KH", "Cambodia"},
    {"KR", "South Korea"},
    {"KW", "Kuwait"},
    {"KZ", "Kazakhstan"},
    {"LB", "Lebanon"},
    {"LI", "Liechtenstein"},
    {"LK", "Sri Lanka"},
    {"LT", "Lithuania"},
    {"LU", "Luxembourg"},
    {"LV", "Latvia"},
    {"MA", "Morocco"},
    {"MC", "Monaco"},
    {"MD", "Moldova"},
    {"ME", "Montenegro"},
    {"MK", "North Macedonia"},
    {"MN", "Mongolia"},
    {"MT", "Malta"},
    {"MX", "Mexico"},
    {"MY", "Malaysia"},
    {"NG", "Nigeria"},
    {"NL", "Netherlands"},
    {"NO", "Norway"},
    {"NP", "Nepal"},
    {"NZ", "New Zealand"},
    {"OM", "Oman"},
    {"PA", "Panama"},
    {"PE", "Peru"},
    {"PH", "Philippines"},
    {"PK", "Pakistan"},
    {"PL", "Poland"},
    {"PR", "Puerto Rico"},
    {"PT", "Portugal"},
    {"PY", "Paraguay"},
    {"QA", "Qatar"},
    {"RO", "Romania"},
    {"RS", "Serbia"},
    {"RU", "Russia"},
    {"SA", "Saudi Arabia"},
    {"SE", "Sweden"},
    {"SG", "Singapore"},
    {"SI", "Slovenia"},
    {"SK", "Slovakia"},
    {"TH", "Thailand"},
    {"TR", "Türkiye"},
    {"TW", "Taiwan"},
    {"UA", "Ukraine"},
    {"US", "United States"},
    {"UY", "Uruguay"},
    {"UZ", "Uzbekistan"},
    {"VE", "Venezuela"},
    {"VN", "Vietnam"},
    {"ZA", "South Africa"},
});

// The search relies on this order, so a misplaced entry, such as AT before AR, stops the build.
// Two entries with the same code would pass, and the lookup would then give the first.
static_assert(std::ranges::is_sorted(kCountries, {}, &Entry::first));

}  // namespace

std::string_view CountryName(std::string_view code) {
  // Finds the first entry whose code is not less than the given one, which need not be equal: "AB"
  // lands on AE, and so does an empty code.
  const auto it = std::ranges::lower_bound(kCountries, code, {}, &Entry::first);
  // The end test must come first, as "ZZ" or a lower-case "us" sorts after ZA and leaves no entry
  // to read.
  if (it != kCountries.end() && it->first == code) return it->second;
  return code;
}

}  // namespace tarn::control
