// The remote-desktop frame path at 1920 × 1080, without an X server (bench/remote/x11_bench.sh
// runs it on one core and on four, beside the benchmarks on a real display):
//  - raw DEFLATE at the fastest level with zlib, libdeflate and igzip on the same RGBA
//    frames, one thread, to choose the compressors (see internal/remote/deflate.h);
//  - the tile differ's Update plus the MsgFrame encoding for an unchanged frame, a few
//    changed tiles, half the screen scrolled, a whole desktop-like and a whole noisy frame,
//    with as many compressing threads as the product takes on the processors it may use.
// After the table it prints the compressors' time ratios and the differ's goals.
#include <benchmark/benchmark.h>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>

#include "bench/remote/desktop_pattern.h"
#include "internal/remote/proto.h"
#include "internal/remote/tiles.h"

namespace tarn::remote {
namespace {

constexpr int kW = 1920;
constexpr int kH = 1080;

using Capture = base::Bytes;

Capture DesktopLike() { return bench::DesktopLike(kW, kH); }

Capture Noisy() {
  Capture c(static_cast<size_t>(kW) * kH * 4);
  std::mt19937 rng(4);
  for (auto& b : c) b = static_cast<uint8_t>(rng());
  return c;
}

// The desktop with its top half moved up by 40 rows, as when a long page scrolls.
Capture ScrolledTopHalf(const Capture& c) {
  Capture s = c;
  const size_t stride = static_cast<size_t>(kW) * 4;
  std::copy(c.begin() + 40 * stride, c.begin() + (kH / 2 + 40) * stride, s.begin());
  return s;
}

// The desktop with a few scattered tiles touched: a clock, a caret, a spinner.
Capture FewTiles(const Capture& c) {
  Capture s = c;
  bench::Fill(s, kW, kH, kW - 100, kH - 30, 60, 16, 0xffffff);
  bench::Fill(s, kW, kH, 400, 300, 2, 14, 0x000000);
  bench::Fill(s, kW, kH, 1200, 700, 20, 20, 0x00ff00);
  return s;
}

// The RGBA bytes that the differ compresses for a whole frame.
base::Bytes ToRGBA(const Capture& c) {
  base::Bytes out(c.size());
  for (size_t i = 0; i < c.size(); i += 4) {
    out[i] = c[i + 2];
    out[i + 1] = c[i + 1];
    out[i + 2] = c[i];
    out[i + 3] = 255;
  }
  return out;
}

const Capture& Desktop() {
  static const Capture c = DesktopLike();
  return c;
}
const Capture& Noise() {
  static const Capture c = Noisy();
  return c;
}

void Compress_Zlib(benchmark::State& state, const Capture& capture) {
  const base::Bytes in = ToRGBA(capture);
  z_stream z{};
  deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  base::Bytes out(deflateBound(&z, in.size()));
  size_t n = 0;
  for (auto _ : state) {
    deflateReset(&z);
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    n = z.total_out;
    benchmark::DoNotOptimize(out.data());
  }
  deflateEnd(&z);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
  state.counters["ratio"] = static_cast<double>(in.size()) / static_cast<double>(n);
}

void Compress_Libdeflate(benchmark::State& state, const Capture& capture) {
  const base::Bytes in = ToRGBA(capture);
  libdeflate_compressor* c = libdeflate_alloc_compressor(1);
  base::Bytes out(libdeflate_deflate_compress_bound(c, in.size()));
  size_t n = 0;
  for (auto _ : state) {
    n = libdeflate_deflate_compress(c, in.data(), in.size(), out.data(), out.size());
    benchmark::DoNotOptimize(out.data());
  }
  libdeflate_free_compressor(c);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
  state.counters["ratio"] = static_cast<double>(in.size()) / static_cast<double>(n);
}


void Compress_Igzip(benchmark::State& state, const Capture& capture) {
  const base::Bytes in = ToRGBA(capture);
  base::Bytes out(in.size() + in.size() / 8 + 1024);
  std::vector<uint8_t> level_buf(ISAL_DEF_LVL1_DEFAULT);
  size_t n = 0;
  for (auto _ : state) {
    isal_zstream z;
    isal_deflate_stateless_init(&z);
    z.level = 1;
    z.level_buf = level_buf.data();
    z.level_buf_size = static_cast<uint32_t>(level_buf.size());
    z.next_in = const_cast<uint8_t*>(in.data());
    z.avail_in = static_cast<uint32_t>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uint32_t>(out.size());
    z.end_of_stream = 1;
    if (isal_deflate_stateless(&z) != COMP_OK) state.SkipWithError("igzip failed");
    n = z.total_out;
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
  state.counters["ratio"] = static_cast<double>(in.size()) / static_cast<double>(n);
}

BENCHMARK_CAPTURE(Compress_Zlib, desktop, Desktop())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Compress_Libdeflate, desktop, Desktop())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Compress_Igzip, desktop, Desktop())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Compress_Zlib, noisy, Noise())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Compress_Libdeflate, noisy, Noise())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Compress_Igzip, noisy, Noise())->Unit(benchmark::kMillisecond);

// Update and encode, alternating between two captures so that every iteration sees the
// change between them; `whole` resets the differ first, as MsgRefresh or a new size does.
void Differ_UpdateEncode(benchmark::State& state, const Capture& a, const Capture& b, bool whole) {
  Differ d(kW, kH);
  (void)d.Update(a);
  size_t sent = 0;
  bool flip = false;
  for (auto _ : state) {
    if (whole) d.Reset();
    flip = !flip;
    if (auto f = d.Update(flip ? b : a)) {
      const base::Bytes payload = Encode(*f);
      sent += payload.size();
      benchmark::DoNotOptimize(payload.data());
    }
  }
  state.counters["bytes_per_frame"] =
      static_cast<double>(sent) / static_cast<double>(state.iterations());
  state.counters["threads"] = CompressThreads();
}

const Capture& Scrolled() {
  static const Capture c = ScrolledTopHalf(Desktop());
  return c;
}
const Capture& Few() {
  static const Capture c = FewTiles(Desktop());
  return c;
}

BENCHMARK_CAPTURE(Differ_UpdateEncode, unchanged, Desktop(), Desktop(), false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Differ_UpdateEncode, few_tiles, Desktop(), Few(), false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Differ_UpdateEncode, half_scrolled, Desktop(), Scrolled(), false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Differ_UpdateEncode, whole_desktop, Desktop(), Desktop(), true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Differ_UpdateEncode, whole_noisy, Noise(), Noise(), true)
    ->Unit(benchmark::kMillisecond);

// The console table, plus each benchmark's time (the median when repeated) for the summary.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      const bool aggregate = r.run_type == Run::RT_Aggregate;
      if (r.error_occurred || (aggregate && r.aggregate_name != "median")) continue;
      ms_[r.run_name.str()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double Ms(const std::string& name) const {
    auto it = ms_.find(name);
    return it == ms_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> ms_;
};

void Summarise(const Reporter& r) {
  for (const char* content : {"desktop", "noisy"}) {
    const double zlib = r.Ms(std::string("Compress_Zlib/") + content);
    const double ld = r.Ms(std::string("Compress_Libdeflate/") + content);
    const double igzip = r.Ms(std::string("Compress_Igzip/") + content);
    if (zlib > 0 && ld > 0 && igzip > 0) {
      std::printf("raw DEFLATE, %s frame: libdeflate takes %.2f× the time of zlib, igzip %.2f×\n",
                  content, ld / zlib, igzip / zlib);
    }
  }
  std::printf("the differ compresses with %d thread(s)\n", CompressThreads());
  const struct {
    const char* name;
    double goal_ms;
  } goals[] = {{"Differ_UpdateEncode/unchanged", 1.5}, {"Differ_UpdateEncode/whole_desktop", 15}};
  for (const auto& g : goals) {
    const double ms = r.Ms(g.name);
    if (ms > 0) {
      std::printf("%s: %.2f ms, goal at most %.1f ms: %s\n", g.name, ms, g.goal_ms,
                  ms <= g.goal_ms ? "met" : "MISSED");
    }
  }
}

}  // namespace
}  // namespace tarn::remote

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tarn::remote::Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  tarn::remote::Summarise(reporter);
  return 0;
}
