// Decoding a manifest's JSON text as it is read. The entries, which may number millions, are
// decoded one at a time into the result; only the small rest of the document (the summary's
// members, the skips and the folders above the roots) is held as a JSON value. Same rules as
// the package's JSON codec: unknown keys ignored, missing keys zero, null for an empty list.
// Safe from any thread.
#pragma once

#include <string_view>

#include "internal/backup/snapshot.h"

namespace tarn::backup {

base::Result<Manifest> DecodeManifest(std::string_view text);

}  // namespace tarn::backup
