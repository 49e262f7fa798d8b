/*
 * Derives the answers about protection from the raw fields of one reading, recomputing them at
 * each call.
 */
#include "internal/antivirus/status.h"

#include "internal/antivirus/text.h"

namespace tarn::antivirus {

Product ProductEnabled(std::string name, int64_t state) {
  // For 0x61110 both bits 12 to 15 and bits 4 to 7 hold 1: enabled, but out of date.
  const auto bits = static_cast<uint32_t>(state);
  return Product{.Name = std::move(name),
                 .Enabled = ((bits >> 12) & 0xF) == 1,
                 .UpToDate = ((bits >> 4) & 0xF) == 0};
}

bool isDefender(std::string_view name) {
  const std::string lower = ToLower(name);
  return lower.contains("windows defender") || lower.contains("microsoft defender");
}

bool Status::Passive() const { return ToLower(Mode).contains("passive"); }

std::string Status::Other() const {
  for (const Product& p : Others) {
    if (p.Enabled && !isDefender(p.Name)) return p.Name;
  }
  return {};
}

// With Antivirus off, Defender still counts as primary if no other product is enabled.
bool Status::Primary() const { return Available && !Passive() && (Antivirus || Other().empty()); }

base::Time Status::LastScan() const { return FullScan > QuickScan ? FullScan : QuickScan; }

}  // namespace tarn::antivirus
