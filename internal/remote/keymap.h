// The physical keys that a viewer can press: keyboard-event code names ("KeyA", "MetaLeft")
// and their PC/AT scan codes (set 1 make codes; `extended` marks those that set 1 prefixes
// with 0xE0). Keys are injected by scan code, so that this PC's own keyboard layout turns them
// into characters.
//
// Thread-safety: the table is built once and only read; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarn::remote {

struct ScanCodeKey {
  uint16_t scan = 0;
  bool extended = false;
  bool operator==(const ScanCodeKey&) const = default;
};

// The key's scan code, or none for a code name outside the table (Pause, NumpadEqual, F13
// and above, media, browser and language keys among them).
std::optional<ScanCodeKey> ScanCode(std::string_view code);

}  // namespace tarn::remote
