// Decoding a manifest's JSON text as it is read. The entries, which may number millions, are
// decoded one at a time into the result; only the small rest of the document (the summary's
// members, the skips and the folders above the roots) is held as a JSON value. Same rules as
// the package's JSON codec: unknown keys ignored, missing keys zero, null for an empty list.
// Safe from any thread.
#pragma once

#include <memory>
#include <string_view>

#include "internal/backup/snapshot.h"

namespace tarn::backup {

base::Result<Manifest> DecodeManifest(std::string_view text);

// The same for text that arrives in pieces (as it is decompressed), so that the whole text is
// never held. Belongs to one thread; after a failure or Finish it takes nothing more.
class ManifestDecoder {
 public:
  ManifestDecoder();
  // Entries go to `sink` as they are decoded, and the manifest Finish gives has none.
  explicit ManifestDecoder(EntrySink sink);
  ~ManifestDecoder();
  ManifestDecoder(const ManifestDecoder&) = delete;
  ManifestDecoder& operator=(const ManifestDecoder&) = delete;

  base::Result<void> Write(std::string_view piece);
  // The manifest, once the text has ended.
  base::Result<Manifest> Finish();

 private:
  struct Parser;
  std::unique_ptr<Parser> parser_;
};

}  // namespace tarn::backup
