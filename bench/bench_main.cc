// The benchmark program: registers every case at the sizes of the
// environment, runs them in wall-clock time, and removes its scratch files.
// Started with --peak NAME, it only measures the peak memory of one stretch
// (see PeakInFreshProcess).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bench_cases.h"
#include "bench_support.h"

int main(int argc, char **argv) {
  // A fixed threshold (glibc's initial one) stops glibc from raising it after
  // the first big block is freed: big blocks then always come from and go
  // back to the system, so each peak-memory stretch starts from the same
  // resident size, for the layer and the baselines alike.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  if (argc == 3 && strcmp(argv[1], hostlayer_bench::kPeakOption) == 0) {
    int status = hostlayer_bench::RunPeakStretch(argv[2], hostlayer_bench::SizesFromEnvironment());
    hostlayer_bench::RemoveScratch();
    return status;
  }
  // Helpers of the cold runs of scripts/bench, which mounts their trees.
  if (argc == 5 && strcmp(argv[1], "--make-tree") == 0) {
    hostlayer_bench::Tree tree;
    bool made = hostlayer_bench::MakeTree(argv[2], argv[4], static_cast<uint32_t>(atol(argv[3])),
                                          100, &tree);
    if (made) printf("%u files in %u directories\n", tree.files, tree.directories + 1);
    return made ? 0 : 2;
  }
  if (argc == 6 && strcmp(argv[1], "--cold") == 0) {
    return hostlayer_bench::RunColdCase(argv[2], argv[3], argv[4], argv[5]);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const hostlayer_bench::Sizes sizes = hostlayer_bench::SizesFromEnvironment();
  hostlayer_bench::RegisterRegistryCases(sizes);
  hostlayer_bench::RegisterStreamCases(sizes);
  hostlayer_bench::RegisterUrlCases(sizes);
  hostlayer_bench::RegisterScanCases(sizes);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  hostlayer_bench::RemoveScratch();
  return 0;
}
