/*
 * Presents the generated table of carried programs as a list of names and bytes, built on the
 * first call and reused afterwards.
 */
#include "cmd/tarnex-setup/payload.h"

#include <vector>

// The table that the build generates beside the programs' bytes (payload.cmake).
extern "C" {
struct TarnCarriedFile {
  const char* name;
  const char* begin;
  const char* end;
};
extern const TarnCarriedFile tarn_carried_files[];
extern const unsigned tarn_carried_count;
}

namespace tarn::setup {

Payload CarriedPrograms() {
  static const std::vector<std::pair<std::string_view, std::string_view>> files = [] {
    std::vector<std::pair<std::string_view, std::string_view>> out;
    for (unsigned i = 0; i < tarn_carried_count; ++i) {
      const TarnCarriedFile& f = tarn_carried_files[i];
      // `end` is one past the last byte; taking the length from the pointers keeps zero bytes
      // inside a program.
      out.emplace_back(f.name, std::string_view(f.begin, static_cast<size_t>(f.end - f.begin)));
    }
    return out;
  }();
  return files;
}

}  // namespace tarn::setup
