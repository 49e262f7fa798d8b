// Fuzz target over the names a store holds and a device sends: chunk ids, snapshot names
// and their order, and the device name that becomes a source folder's name. A cleaned device
// name is always a usable folder name: only the kept characters, at most 48 bytes, never
// empty, "." or "..", and no blank in front.
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/backup/store.h"

using namespace tarn;

namespace {

bool FitForFolder(const std::string& name) {
  if (name.empty() || name.size() > 48 || name == "." || name == "..") return false;
  for (char c : name) {
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                      (c >= '0' && c <= '9') || c == ' ' || c == '-' || c == '.' || c == '_';
    if (!kept) return false;
  }
  return name.front() != ' ';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)backup::ValidID(text);
  if (backup::ValidName(text)) {
    // A valid name never sorts before or after itself.
    if (backup::SnapshotLess(text, text)) __builtin_trap();
  }
  const size_t half = text.size() / 2;
  const std::string_view a = text.substr(0, half), b = text.substr(half);
  if (backup::SnapshotLess(a, b) && backup::SnapshotLess(b, a)) __builtin_trap();
  const std::string folder = backup::Sanitize(text);
  if (!FitForFolder(folder)) __builtin_trap();
  return 0;
}
