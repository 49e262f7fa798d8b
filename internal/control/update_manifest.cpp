/*
 * Looks up a package by operating-system word; the result points into the manifest and must not
 * outlive it, and an unknown word gives null.
 */
#include "internal/control/update_manifest.h"

namespace tarn::control {

const UpdateFile* UpdateManifest::ForOS(std::string_view os) const {
  const std::optional<UpdateFile>* member = nullptr;
  if (os == "windows") {
    member = &windows;
  } else if (os == "darwin") {
    member = &mac;
  } else if (os == "linux") {
    member = &linux;
  }
  return member != nullptr && member->has_value() ? &**member : nullptr;
}

}  // namespace tarn::control
