// The two groups of cases and how every case is run.
#ifndef HOSTLAYER_BENCH_BENCH_CASES_H_
#define HOSTLAYER_BENCH_BENCH_CASES_H_

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"

namespace hostlayer_bench {

// Cases are named GROUP/SIZE/layer and GROUP/SIZE/baseline; scripts/bench
// pairs them by that name.
void RegisterRegistryCases(const Sizes &sizes);
// Registers one case. Every case measures wall-clock time, since most of the
// cost is in the kernel, and runs several times, reporting the statistics
// with the fastest and the slowest repetition, the range of the run.
template <class... Args>
void Register(const Sizes &sizes, const std::string &name, Args &&...args) {
  auto lowest = [](const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); };
  auto highest = [](const std::vector<double> &v) { return *std::max_element(v.begin(), v.end()); };
  benchmark::RegisterBenchmark(name.c_str(), std::forward<Args>(args)...)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->MinTime(sizes.minSeconds)
      ->Repetitions(sizes.repetitions)
      ->ComputeStatistics("min", lowest)
      ->ComputeStatistics("max", highest)
      ->ReportAggregatesOnly(true);
}
void RegisterStreamCases(const Sizes &sizes);
void RegisterUrlCases(const Sizes &sizes);
// The scan start-up of both tree shapes in rounds beside its floors
// (scan_bench.cc).
void RegisterScanCases(const Sizes &sizes);
// The parallel floor of a scan over the tree at root (8 threads reading
// directories, each building its data files' three blocks, the lists
// spliced in walk order): the data files it found.
uint32_t ParallelFloorFiles(const std::string &root);
// Runs the stretch of name (url_layer, url_baseline, audio_layer,
// audio_baseline) once in this process, which was started for it alone, and
// prints the rise of its resident size in bytes. 0, or 1 when the stretch
// failed, 2 for an unknown name or a failed preparation.
int RunPeakStretch(const std::string &name, const Sizes &sizes);

// One run of a cold case over the tree at root, for scripts/bench, which
// remounts the file system before each: "walk" (the d_type walk on one
// thread), "floor" (the parallel floor), "scan" (a scan start-up, checking on, no cache files), "cache" (a
// start-up from the cache files list and header), "write" (a scan start-up
// that writes them). Prints the milliseconds of the run; 0, or 1 when it
// failed or the case is unknown.
int RunColdCase(const std::string &kind, const std::string &root, const std::string &list,
                const std::string &header);

}  // namespace hostlayer_bench

#endif  // HOSTLAYER_BENCH_BENCH_CASES_H_
