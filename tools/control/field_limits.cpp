/*
 * Finds the bound of a request's member by its dotted path and words the refusal when a bound is
 * broken. The header's Walker builds the path as it descends, then asks TextLimit for a string and
 * ListLimit for a vector. List entries add no index to the path, so all entries of a list share
 * one bound.
 */
#include "tools/control/field_limits.h"

#include <algorithm>
#include <array>
#include <utility>

#include "tools/control/http.h"

namespace tarn::controlserver {
namespace {

// Used for a path missing from the tables, so a member renamed in its JsonFields but not here
// falls back to these without an error.
constexpr size_t kDefaultText = 256;
constexpr size_t kDefaultList = 64;
constexpr size_t kPath = 4096;      // a folder or file of the PC
constexpr size_t kSentence = 1024;  // an error text, a reason, a note

using Bound = std::pair<std::string_view, size_t>;

// Paths start at the record given to CheckLimits, so "name" applies to any request with such a
// member at its top level, but not to "services.name".
constexpr std::array kTextLimits = {
    // Registration and the map request.
    Bound{"os", 32},
    Bound{"version", 64},
    Bound{"email", 254},
    Bound{"password", 1024},
    Bound{"endpoints", 64},
    Bound{"services.name", 40},
    Bound{"services.scheme", 16},
    Bound{"services.host", 64},
    Bound{"backup.local", kPath},
    Bound{"backup.error", kSentence},
    Bound{"backup.alert", 32},
    Bound{"backup.alert_reasons", kSentence},
    Bound{"antivirus.level", 32},
    Bound{"antivirus.reasons", kSentence},
    Bound{"antivirus.sig_version", 64},
    Bound{"antivirus.running", 32},
    Bound{"antivirus.threats.id", 64},
    Bound{"antivirus.threats.severity", 32},
    Bound{"antivirus.threats.file", kPath},
    Bound{"antivirus.threats.status", 64},
    Bound{"antivirus.checks.key", 64},
    Bound{"antivirus.checks.state", 32},
    Bound{"antivirus.checks.note", kSentence},
    Bound{"antivirus.can", 32},
    Bound{"pin.salt", 64},
    Bound{"pin.hash", 64},
    // An escrowed backup key: 32 bytes in a text form, and the device's name.
    Bound{"key", 128},
    Bound{"name", 100},
};

// A path may stand in both tables: "endpoints" allows 8 entries here and 64 bytes for each of them
// above.
constexpr std::array kListLimits = {
    Bound{"endpoints", 8},
    Bound{"services", 20},
    Bound{"backup.alert_reasons", 64},
    Bound{"antivirus.reasons", 32},
    Bound{"antivirus.threats", 25},
    Bound{"antivirus.checks", 32},
    Bound{"antivirus.can", 16},
};

// Matches the whole path, so a bound for "antivirus.threats" does not reach down to
// "antivirus.threats.file".
template <size_t N>
size_t Find(const std::array<Bound, N>& table, std::string_view path, size_t fallback) {
  const auto it = std::ranges::find(table, path, &Bound::first);
  return it == table.end() ? fallback : it->second;
}

}  // namespace

size_t TextLimit(std::string_view path) { return Find(kTextLimits, path, kDefaultText); }

size_t ListLimit(std::string_view path) { return Find(kListLimits, path, kDefaultList); }

base::Error LimitRefusal(std::string_view broken) {
  return Refuse(400, "request too large: " + std::string(broken));
}

}  // namespace tarn::controlserver
