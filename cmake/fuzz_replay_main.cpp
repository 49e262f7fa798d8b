// The plain main of a fuzz target outside the fuzz build: runs the target once on each file
// named, and on every file below each folder named (fuzz_inputs.h), as the libFuzzer program
// does with a corpus.
#include <cstdio>

#include "cmake/fuzz_inputs.h"

extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE_OR_FOLDER...\n", argv[0]);
    return 2;
  }
  size_t replayed = 0;
  if (!tarn::fuzz::ReplayInputs(argc - 1, argv + 1, replayed)) return 1;
  std::printf("replayed %zu inputs\n", replayed);
  return 0;
}
