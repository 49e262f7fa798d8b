// The inputs of a fuzz target's replay: each file named, and every file below each folder
// named, its subfolders included, in path order, as the libFuzzer program reads a corpus. A
// folder without files, or a file that cannot be read, is an error: a corpus that went
// missing must not pass as replayed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace tarn::fuzz {

inline std::vector<std::filesystem::path> InputsOf(const std::filesystem::path& arg) {
  std::error_code ec;
  if (!std::filesystem::is_directory(arg, ec)) return {arg};
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(arg, ec)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Runs the target once on each input of args[0..n); each file's name goes to stderr before
// its run, so that a crash names its input. Whether all were read; `replayed` counts them.
inline bool ReplayInputs(int n, char** args, size_t& replayed) {
  for (int i = 0; i < n; ++i) {
    const std::vector<std::filesystem::path> files = InputsOf(args[i]);
    if (files.empty()) {
      std::fprintf(stderr, "%s: no inputs\n", args[i]);
      return false;
    }
    for (const auto& file : files) {
      std::ifstream in(file, std::ios::binary);
      if (!in) {
        std::fprintf(stderr, "%s: cannot read\n", file.c_str());
        return false;
      }
      const std::vector<uint8_t> input((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
      std::fprintf(stderr, "%s\n", file.c_str());
      LLVMFuzzerTestOneInput(input.data(), input.size());
      ++replayed;
    }
  }
  return true;
}

// The main of a target that makes its own inputs: `--runs N [FILE_OR_FOLDER...]` runs N inputs
// made by `generate` and then those read from the corpus; `--seeds DIR` writes the seeds they
// are made from, for the corpus.
inline int GeneratingMain(int argc, char** argv, void (*generate)(long runs),
                          int (*write_seeds)(const std::string& dir)) {
  if (argc == 3 && std::strcmp(argv[1], "--seeds") == 0) return write_seeds(argv[2]);
  if (argc >= 3 && std::strcmp(argv[1], "--runs") == 0) {
    generate(std::atol(argv[2]));
    size_t replayed = 0;
    if (!ReplayInputs(argc - 3, argv + 3, replayed)) return 1;
    std::printf("replayed %zu corpus inputs\n", replayed);
    return 0;
  }
  std::fprintf(stderr, "usage: %s --runs N [FILE_OR_FOLDER...] | --seeds DIR\n", argv[0]);
  return 2;
}

}  // namespace tarn::fuzz
