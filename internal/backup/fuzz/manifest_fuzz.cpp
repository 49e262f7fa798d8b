// Fuzz target over a snapshot's records as a restore reads them: the first byte picks a
// manifest's text (decoded entry by entry, then browsed as the restore dialog and a restore
// of chosen paths do) or a summary's text, which must keep its meaning through one more
// save.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/backup/manifest_reader.h"
#include "internal/backup/snapshot.h"
#include "internal/base/json.h"

namespace {

using namespace tarn;

void Manifest(std::string_view text) {
  auto manifest = backup::DecodeManifest(text);
  if (!manifest) return;
  manifest->Index();
  std::vector<std::string> chosen;
  for (const backup::Entry& root : manifest->Children("")) {
    for (const backup::Entry& inside : manifest->Children(root.path)) chosen.push_back(inside.path);
    chosen.push_back(root.path);
  }
  (void)manifest->Select(chosen);
  (void)manifest->Select({});
}

void Summary(std::string_view text) {
  auto summary = base::json::Decode<backup::Snapshot>(text);
  if (!summary) return;
  const std::string saved = base::json::Encode(*summary);
  auto again = base::json::Decode<backup::Snapshot>(saved);
  if (!again || base::json::Encode(*again) != saved) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    Manifest(text);
  } else {
    Summary(text);
  }
  return 0;
}
