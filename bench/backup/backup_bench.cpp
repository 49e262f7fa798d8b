// Measures the backup hot path on one core and the choices made from it: the hash behind chunk
// ids (OpenSSL's SHA-256 with the CPU's SHA instructions against libsodium's), the AEAD
// (libsodium's XChaCha20-Poly1305 against ours on OpenSSL), Zstandard levels, the chunker,
// sealing, manifests of many files, and a whole backup run of a generated data set into a
// folder store, with the peak resident memory of that work for two data set sizes. Also makes
// the data sets for vs_restic.sh (--data-set MiB, --small-files COUNT) and side_by_side.sh
// (--small-tree DIR COUNT [SEED]).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/backup/aead.h"
#include "internal/backup/chunker.h"
#include "internal/backup/cipher.h"
#include "internal/backup/detector.h"
#include "internal/backup/dir_store.h"
#include "internal/backup/hash.h"
#include "internal/backup/run.h"
#include "internal/backup/snapshot.h"
#include "internal/base/seeded_random_test.h"

namespace tarn::backup {
namespace {

namespace fs = std::filesystem;
using base::Bytes;
using base::testing::SeededRandomBytes;

constexpr size_t kMiB = 1 << 20;
// The argument that makes this program run one backup instead of the benchmarks.
constexpr const char* kBackUpMode = "--back-up";
// About the average chunk of a large file.
constexpr size_t kChunk = 2560 * 1024;

// Text that compresses about as well as documents and source code do.
Bytes TextData(size_t n, uint64_t seed) {
  static const char* kWords[] = {"backup", "snapshot", "the",      "of",     "invoice",
                                 "2024",   "total",    "customer", "and",    "report",
                                 "=",      "{",        "}",        "return", "value",
                                 "\n",     "  ",       "Office",   "data",   "#include"};
  std::mt19937_64 gen(seed);
  Bytes out;
  out.reserve(n + 16);
  while (out.size() < n) {
    const char* w = kWords[gen() % std::size(kWords)];
    out.insert(out.end(), w, w + std::strlen(w));
    out.push_back(gen() % 7 == 0 ? '\n' : ' ');
    if (gen() % 50 == 0) {
      const std::string num = std::to_string(gen() % 100000);
      out.insert(out.end(), num.begin(), num.end());
    }
  }
  out.resize(n);
  return out;
}

void SetBytes(benchmark::State& state, size_t per_iteration) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * per_iteration));
}

// Chunk ids: HMAC-SHA-256 over a chunk.
void BM_ChunkID_OpenSSL(benchmark::State& state) {
  const Bytes data = SeededRandomBytes(kChunk, 1);
  const KeyBytes key{};
  for (auto _ : state) benchmark::DoNotOptimize(HmacSha256(key, data));
  SetBytes(state, data.size());
}
BENCHMARK(BM_ChunkID_OpenSSL);

void BM_ChunkID_Sodium(benchmark::State& state) {
  const Bytes data = SeededRandomBytes(kChunk, 1);
  const KeyBytes key{};
  uint8_t out[32];
  for (auto _ : state) {
    crypto_auth_hmacsha256(out, data.data(), data.size(), key.data());
    benchmark::DoNotOptimize(out);
  }
  SetBytes(state, data.size());
}
BENCHMARK(BM_ChunkID_Sodium);

// The AEAD that seals every blob: libsodium's XChaCha20-Poly1305 against ours (libsodium's
// HChaCha20 and OpenSSL's ChaCha20-Poly1305); both give the same bytes.
void BM_AEAD_Sodium(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("libsodium did not start");
  Bytes data = SeededRandomBytes(kChunk + 16, 2);
  const AeadKey key{};
  const AeadNonce nonce{};
  unsigned long long n = 0;
  for (auto _ : state) {
    crypto_aead_xchacha20poly1305_ietf_encrypt(data.data(), &n, data.data(), kChunk, nullptr, 0,
                                               nullptr, nonce.data(), key.data());
    benchmark::DoNotOptimize(data.data());
  }
  SetBytes(state, kChunk);
}
BENCHMARK(BM_AEAD_Sodium);

void BM_AEAD_Ours(benchmark::State& state) {
  Bytes data = SeededRandomBytes(kChunk + 16, 2);
  const AeadKey key{};
  const AeadNonce nonce{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(AeadSeal(key, nonce, {}, data.data(), kChunk));
    benchmark::DoNotOptimize(data.data());
  }
  SetBytes(state, kChunk);
}
BENCHMARK(BM_AEAD_Ours);

// Zstandard levels on text and on incompressible data; the counter is the frame's share of
// the input.
void BM_Zstd(benchmark::State& state) {
  const int level = static_cast<int>(state.range(0));
  const Bytes data = state.range(1) ? TextData(kChunk, 3) : SeededRandomBytes(kChunk, 3);
  Bytes dst(ZSTD_compressBound(data.size()));
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
  size_t n = 0;
  for (auto _ : state) {
    n = ZSTD_compress2(c, dst.data(), dst.size(), data.data(), data.size());
    benchmark::DoNotOptimize(n);
  }
  ZSTD_freeCCtx(c);
  state.counters["ratio"] = static_cast<double>(n) / static_cast<double>(data.size());
  SetBytes(state, data.size());
}
BENCHMARK(BM_Zstd)->ArgsProduct({{-5, -1, 1, 3}, {1, 0}})->ArgNames({"level", "text"});

// The chunker's walk over data held in memory.
void BM_Chunker(benchmark::State& state) {
  const Bytes data = SeededRandomBytes(64 * kMiB, 4);
  for (auto _ : state) {
    size_t pos = 0;
    Chunker c = NewChunker([&](std::span<uint8_t> out) -> base::Result<size_t> {
      const size_t n = std::min(out.size(), data.size() - pos);
      std::memcpy(out.data(), data.data() + pos, n);
      pos += n;
      return n;
    });
    while (!c.Next()->empty()) {
    }
  }
  SetBytes(state, data.size());
}
BENCHMARK(BM_Chunker)->Unit(benchmark::kMillisecond);

// Seal of one chunk: compressed text, and random data that stays plain.
void BM_Seal(benchmark::State& state) {
  const Bytes data = state.range(0) ? TextData(kChunk, 5) : SeededRandomBytes(kChunk, 5);
  const Cipher cipher = Key().Cipher();
  const std::string id = cipher.ID(data);
  size_t size = 0;
  for (auto _ : state) size = cipher.Seal(data, id)->size();
  state.counters["ratio"] = static_cast<double>(size) / static_cast<double>(data.size());
  SetBytes(state, data.size());
}
BENCHMARK(BM_Seal)->Arg(1)->Arg(0)->ArgName("text");

// A manifest of many files: written and sealed, then opened and read back.
Manifest ManyFiles(size_t files) {
  Manifest m;
  m.name = "1718000000500000000-0a1b2c3d";
  m.roots = {"C:\\Users\\ann"};
  const Cipher cipher = Key().Cipher();
  for (size_t i = 0; i < files; ++i) {
    const std::string path = "C:\\Users\\ann\\Documents\\Folder" + std::to_string(i / 100) +
                             "\\report-" + std::to_string(i) + ".docx";
    m.entries.push_back({.path = path,
                         .size = 123456,
                         .mod_time = 1700000000000000000 + static_cast<int64_t>(i),
                         .chunks = {cipher.RawID(base::AsBytes(path))},
                         .look = kLookPlain});
  }
  return m;
}

void BM_ManifestSeal(benchmark::State& state) {
  const Manifest m = ManyFiles(static_cast<size_t>(state.range(0)));
  const Cipher cipher = Key().Cipher();
  for (auto _ : state) benchmark::DoNotOptimize(SealManifest(cipher, m));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ManifestSeal)->Arg(200000)->Unit(benchmark::kMillisecond);

void BM_ManifestOpen(benchmark::State& state) {
  const Cipher cipher = Key().Cipher();
  const Manifest m = ManyFiles(static_cast<size_t>(state.range(0)));
  const Bytes blob = *SealManifest(cipher, m);
  for (auto _ : state) benchmark::DoNotOptimize(OpenManifest(cipher, m.name, blob));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ManifestOpen)->Arg(200000)->Unit(benchmark::kMillisecond);

// A data set on disk: files from 4 KiB to 32 MiB in a few folders, three quarters of the
// bytes random (photos, archives, media) and one quarter text (documents, source code).
fs::path DataSet(size_t total) {
  const fs::path dir =
      fs::temp_directory_path() /
      ("tarn-bench-data-" + std::to_string(total / kMiB) + "-" + std::to_string(::getpid()));
  if (fs::exists(dir / "complete")) return dir;
  fs::remove_all(dir);
  std::mt19937_64 gen(total);
  size_t written = 0;
  size_t text = 0;
  for (int i = 0; written < total; ++i) {
    const size_t size = std::min<size_t>(total - written, (4096ull << (gen() % 14)) + gen() % 4096);
    const bool is_text = 4 * text < written;  // a quarter of the bytes
    const Bytes content = is_text ? TextData(size, gen()) : SeededRandomBytes(size, gen());
    if (is_text) text += size;
    const fs::path folder = dir / ("folder" + std::to_string(i % 7));
    fs::create_directories(folder);
    const std::string path = (folder / ("file" + std::to_string(i))).string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
      std::abort();
    }
    ::close(fd);
    written += size;
  }
  ::close(::open((dir / "complete").c_str(), O_WRONLY | O_CREAT, 0600));
  return dir;
}

// Many small files, as a mailbox, a source tree or a folder of documents holds them: `count`
// files of 1 to 16 KiB, a hundred to a folder, every other one text.
fs::path SmallFiles(size_t count) {
  const fs::path dir = fs::temp_directory_path() / ("tarn-bench-small-" + std::to_string(count) +
                                                    "-" + std::to_string(::getpid()));
  if (fs::exists(dir / "complete")) return dir;
  fs::remove_all(dir);
  std::mt19937_64 gen(count);
  for (size_t i = 0; i < count; ++i) {
    const size_t size = 1024 + gen() % (15 * 1024);
    const Bytes content = i % 2 == 0 ? TextData(size, gen()) : SeededRandomBytes(size, gen());
    const fs::path folder = dir / ("folder" + std::to_string(i / 100));
    if (i % 100 == 0) fs::create_directories(folder);
    const std::string path = (folder / ("file" + std::to_string(i))).string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
      std::abort();
    }
    ::close(fd);
  }
  ::close(::open((dir / "complete").c_str(), O_WRONLY | O_CREAT, 0600));
  return dir;
}

// The tree of the small-files report: `count` files of 50 to 3,000 bytes, a hundred to a
// folder, every other one text and the rest random, each file's bytes drawn from the seed and
// its number alone, so that any split of the work over threads makes the same tree. A file
// "complete" beside the folders marks a finished tree with its count and seed: the same tree
// is left as it is, another one in its place is refused rather than mixed in.
uint64_t MixSeed(uint64_t seed, uint64_t i) {
  uint64_t z = seed * 0x9e3779b97f4a7c15ull + i + 1;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

bool WriteSmallFolder(const fs::path& dir, size_t folder, size_t count, uint64_t seed) {
  const fs::path path = dir / ("folder" + std::to_string(folder));
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return false;
  for (size_t i = folder * 100; i < std::min(count, folder * 100 + 100); ++i) {
    const uint64_t file_seed = MixSeed(seed, i);
    const size_t size = 50 + file_seed % 2951;
    const Bytes content =
        i % 2 == 0 ? TextData(size, file_seed) : SeededRandomBytes(size, file_seed);
    const std::string name = (path / ("file" + std::to_string(i))).string();
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    const bool whole = ::write(fd, content.data(), content.size()) ==
                       static_cast<ssize_t>(content.size());
    if (::close(fd) != 0 || !whole) return false;
  }
  return true;
}

bool MakeSmallTree(const fs::path& dir, size_t count, uint64_t seed) {
  const std::string shape = std::to_string(count) + " " + std::to_string(seed) + "\n";
  if (std::ifstream done(dir / "complete"); done) {
    const std::string found(std::istreambuf_iterator<char>(done), {});
    if (found == shape) return true;
    std::fprintf(stderr, "%s holds another tree (count and seed: %s)\n", dir.c_str(),
                 found.c_str());
    return false;
  }
  const size_t folders = (count + 99) / 100;
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < std::max(1u, std::min(8u, std::thread::hardware_concurrency())); ++t) {
    threads.emplace_back([&] {
      for (size_t f; !failed && (f = next++) < folders;) {
        if (!WriteSmallFolder(dir, f, count, seed)) failed = true;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  if (failed) return false;
  std::ofstream done(dir / "complete");
  done << shape;
  return static_cast<bool>(done.flush());
}

// One core: a whole backup run of the data set into a folder store, committed.
bool BackUp(const fs::path& data, const fs::path& store_dir) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(0, &one);
  sched_setaffinity(0, sizeof one, &one);
  const Cipher cipher = Key().Cipher();
  DirStore store({.root = store_dir.string()});
  Options o{.store = &store, .cipher = &cipher, .roots = {data.string()}, .workers = 1};
  return Run(base::Context::Background(), o).has_value();
}

// The peak resident memory of this process since it started (VmHWM), in KiB. Measured here,
// not by the parent: a started process's own rusage also counts what its parent had resident.
long PeakResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// The whole path in a program of its own (this one, started afresh), so that its peak resident
// memory is the backup's alone.
void BM_BackupToFolderStore(benchmark::State& state) {
  const size_t total = static_cast<size_t>(state.range(0)) * kMiB;
  const fs::path data = DataSet(total);
  for (auto _ : state) {
    const fs::path store_dir =
        fs::temp_directory_path() / ("tarn-bench-store-" + std::to_string(::getpid()));
    fs::remove_all(store_dir);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string data_arg = data.string();
    const std::string store_arg = store_dir.string();
    char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(kBackUpMode),
                    const_cast<char*>(data_arg.c_str()), const_cast<char*>(store_arg.c_str()),
                    nullptr};
    int out[2];
    if (::pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
      ::close(out[0]);
      state.SkipWithError("cannot start the backup");
      break;
    }
    char report[64] = {};
    const ssize_t got = ::read(out[0], report, sizeof report - 1);
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || got <= 0) {
      state.SkipWithError("backup failed");
    }
    state.counters["peak_rss_MiB"] = std::atof(report) / 1024.0;
    fs::remove_all(store_dir);
  }
  SetBytes(state, total);
  fs::remove_all(data);
}
BENCHMARK(BM_BackupToFolderStore)
    ->Arg(256)
    ->Arg(1024)
    ->ArgName("MiB")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarn::backup

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == tarn::backup::kBackUpMode) {
    if (!tarn::backup::BackUp(argv[2], argv[3])) return 1;
    std::printf("%ld\n", tarn::backup::PeakResidentKiB());
    return 0;
  }
  // The data set of a size in MiB, made once; prints its folder (for vs_restic.sh).
  if (argc == 3 && std::string_view(argv[1]) == "--data-set") {
    const size_t mib = std::strtoull(argv[2], nullptr, 10);
    std::printf("%s\n", tarn::backup::DataSet(mib * tarn::backup::kMiB).c_str());
    return 0;
  }
  // As many small files, made once; prints their folder (for vs_restic.sh).
  if (argc == 3 && std::string_view(argv[1]) == "--small-files") {
    const size_t count = std::strtoull(argv[2], nullptr, 10);
    std::printf("%s\n", tarn::backup::SmallFiles(count).c_str());
    return 0;
  }
  // The small-files tree of `count` files from `seed` in a folder given (for side_by_side.sh).
  if ((argc == 4 || argc == 5) && std::string_view(argv[1]) == "--small-tree") {
    const size_t count = std::strtoull(argv[3], nullptr, 10);
    const uint64_t seed = argc == 5 ? std::strtoull(argv[4], nullptr, 10) : 1;
    if (count == 0 || !tarn::backup::MakeSmallTree(argv[2], count, seed)) {
      std::fprintf(stderr, "cannot make %s\n", argv[2]);
      return 1;
    }
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
