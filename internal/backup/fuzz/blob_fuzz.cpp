// Fuzz target over the sealed blobs a store hands back and what lies inside them. The first
// byte picks the way in: a blob opened as a store sent it (its header and tag checked
// against a fixed key), a compressed body as a sealed blob carries it, or content sealed and
// opened again, which must give back exactly the content.
#include <cstdint>
#include <span>

#include "internal/backup/cipher.h"
#include "internal/backup/compress.h"
#include "internal/backup/raw_buffer.h"

namespace {

using namespace tarn;

const backup::Cipher& TheCipher() {
  static const backup::Cipher cipher(backup::Key(backup::KeyBytes{7, 7, 7}));
  return cipher;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const base::ByteView input(data + 1, size - 1);
  const backup::Cipher& cipher = TheCipher();
  switch (data[0] % 3) {
    case 0: {
      (void)cipher.Open(input, "meta:1-abcd");
      base::Bytes blob(input.begin(), input.end());
      backup::RawBuffer content;
      (void)cipher.OpenInPlace(blob, "x", content, 1 << 20);
      break;
    }
    case 1: {
      (void)backup::Decompress(input, 1 << 20);
      backup::RawBuffer out;
      (void)backup::DecompressInto(input, out, 4096);
      break;
    }
    default: {
      auto blob = cipher.Seal(input, "chunk");
      if (!blob) __builtin_trap();
      auto content = cipher.Open(*blob, "chunk");
      if (!content || *content != base::Bytes(input.begin(), input.end())) __builtin_trap();
      if (cipher.Open(*blob, "other")) __builtin_trap();  // bound to its name
      break;
    }
  }
  return 0;
}
