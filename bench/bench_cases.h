// The two groups of cases and how every case is run.
#ifndef HOSTLAYER_BENCH_BENCH_CASES_H_
#define HOSTLAYER_BENCH_BENCH_CASES_H_

#include <benchmark/benchmark.h>

#include <string>
#include <utility>

#include "bench_support.h"

namespace hostlayer_bench {

// Cases are named GROUP/SIZE/layer and GROUP/SIZE/baseline; scripts/bench
// pairs them by that name.
void RegisterRegistryCases(const Sizes &sizes);
// Registers one case. Every case measures wall-clock time, since most of the
// cost is in the kernel, and runs several times, reporting the statistics.
template <class... Args>
void Register(const Sizes &sizes, const std::string &name, Args &&...args) {
  benchmark::RegisterBenchmark(name.c_str(), std::forward<Args>(args)...)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->MinTime(sizes.minSeconds)
      ->Repetitions(sizes.repetitions)
      ->ReportAggregatesOnly(true);
}
void RegisterStreamCases(const Sizes &sizes);
// Runs the stretch of name (url_layer, url_baseline, audio_layer,
// audio_baseline) once in this process, which was started for it alone, and
// prints the rise of its resident size in bytes. 0, or 1 when the stretch
// failed, 2 for an unknown name or a failed preparation.
int RunPeakStretch(const std::string &name, const Sizes &sizes);

}  // namespace hostlayer_bench

#endif  // HOSTLAYER_BENCH_BENCH_CASES_H_
