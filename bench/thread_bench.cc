// Engine threads on the layer: opens by broker id on 1-16 threads of one
// shared service beside a thread that changes its tuning data (adds or
// removes a directory of 20 files each millisecond), and of
// services of their own beside a thread that starts and releases another
// service, each paired with the same threads' fopen + fclose of the same
// paths beside the same other thread; and GetFullPathName on 1-16 services
// of their own against N times one thread's rate; and the longest single open
// of the shared case beside the longest fopen. Runs in every flavour (no
// benchmark library); prints one line a case: the medians of paired runs,
// layer and baseline in the same run, so a busy spell of the machine falls
// on both.
//
//   thread_bench [FILES [ROUNDS [PAUSE]]]   (defaults 1000 files, 5 paired
//                                            rounds, 1000 us between changes)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "hostlayer.h"

namespace {

constexpr int kThreadCounts[] = {1, 2, 4, 8, 16};
constexpr int kMaxThreads = 16;
constexpr long kOpensPerThread = 4000;
constexpr long kLookupsPerThread = 400000;

double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

bool WriteFile(const std::string &path, size_t bytes) {
  FILE *file = fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  std::string data(bytes, 'x');
  bool ok = fwrite(data.data(), 1, bytes, file) == bytes;
  return fclose(file) == 0 && ok;
}

struct Tree {
  std::string root;
  std::vector<std::string> ids, paths;
};

// files data files in directories of 100 under root.
bool MakeTree(const std::string &root, int files, const char *stem, Tree *tree) {
  tree->root = root;
  mkdir(root.c_str(), 0755);
  for (int i = 0; i < files; ++i) {
    std::string dir = root + "/d" + std::to_string(i / 100);
    mkdir(dir.c_str(), 0755);
    std::string name = std::string(stem) + "_" + std::to_string(i);
    tree->paths.push_back(dir + "/" + name + ".dat");
    std::string id = name;
    for (char &c : id) c = c == '_' ? '/' : static_cast<char>(tolower(c));
    tree->ids.push_back(id);
    if (!WriteFile(tree->paths.back(), 64)) return false;
  }
  return true;
}

bool Start(const std::string &dir, InterfaceSet *set) {
  *set = {};
  const char *paths[] = {dir.c_str()};
  InstallInfo info;
  memset(&info, 0, sizeof info);
  info.fmtVersion = HOSTLAYER_FORMAT_VERSION;
  info.pathCount = 1;
  info.paths = paths;
  return hostlayer_GetInterfaces(set, &info) == RC_OK;
}

// Runs body(i) on n threads let go together beside other (looping until the
// threads are done); the wall time of the threads.
double Timed(int n, const std::function<void(int)> &body, const std::function<void()> &other) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false}, done{false};
  std::thread beside([&] {
    while (!go.load()) {
    }
    while (!done.load()) other();
  });
  std::vector<std::thread> group;
  for (int i = 0; i < n; ++i) {
    group.emplace_back([&, i] {
      ready.fetch_add(1);
      while (!go.load()) {
      }
      body(i);
    });
  }
  while (ready.load() != n) {
  }
  double start = Now();
  go.store(true);
  for (std::thread &thread : group) thread.join();
  double seconds = Now() - start;
  done.store(true);
  beside.join();
  return seconds;
}

long failures = 0;

void OpenByIdLoop(InterfaceSet *set, const Tree &tree, int thread) {
  const IDataStream *table = set->dataStreamInterface;
  size_t count = tree.ids.size();
  for (long i = 0; i < kOpensPerThread; ++i) {
    const std::string &id = tree.ids[(static_cast<size_t>(i) * 7 + static_cast<size_t>(thread) * 131) % count];
    DataStream *stream = nullptr;
    if (table->Open(set->dataHandle, set->heapHandle, id.c_str(), "rb", &stream) != RC_OK) {
      ++failures;
      continue;
    }
    table->Close(stream);
  }
}

void FopenLoop(const Tree &tree, int thread) {
  size_t count = tree.paths.size();
  for (long i = 0; i < kOpensPerThread; ++i) {
    const std::string &path =
        tree.paths[(static_cast<size_t>(i) * 7 + static_cast<size_t>(thread) * 131) % count];
    FILE *file = fopen(path.c_str(), "rb");
    if (file == nullptr) {
      ++failures;
      continue;
    }
    fclose(file);
  }
}

// The longest single open and close of the loop, in microseconds: how long
// an open waited behind a change (the fopen loop's longest is the machine's
// own stall).
double LongestOpen(const std::function<bool(size_t)> &openAndClose, size_t count, int thread) {
  double longest = 0;
  for (long i = 0; i < kOpensPerThread; ++i) {
    double start = Now();
    if (!openAndClose((static_cast<size_t>(i) * 7 + static_cast<size_t>(thread) * 131) % count)) {
      ++failures;
    }
    longest = std::max(longest, Now() - start);
  }
  return longest * 1e6;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// rounds paired runs of layer and baseline (in alternating order); prints
// the median rates and the median of the pairs' ratios.
void Paired(const char *name, int n, int rounds, double work, const std::function<double()> &layer,
            const std::function<double()> &baseline) {
  std::vector<double> layerRate, baseRate, ratio;
  for (int r = 0; r < rounds; ++r) {
    double l, b;
    if (r % 2 == 0) {
      l = layer();
      b = baseline();
    } else {
      b = baseline();
      l = layer();
    }
    layerRate.push_back(work / l);
    baseRate.push_back(work / b);
    ratio.push_back(b / l);
  }
  printf("%-22s %2d threads  layer %10.0f /s  baseline %10.0f /s  ratio %.2f\n", name, n,
         Median(layerRate), Median(baseRate), Median(ratio));
  fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
  int files = argc > 1 ? atoi(argv[1]) : 1000;
  int rounds = argc > 2 ? atoi(argv[2]) : 5;
  useconds_t pause = argc > 3 ? static_cast<useconds_t>(atoi(argv[3])) : 1000;
  char pattern[] = "/tmp/hostlayer-thread-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 2;
  std::string scratch = pattern;
  if (chdir(scratch.c_str()) != 0) return 2;
  Tree tree, tuning, other;
  if (!MakeTree(scratch + "/data", files, "Item", &tree) ||
      !MakeTree(scratch + "/tuning", 20, "Tune", &tuning) ||
      !MakeTree(scratch + "/other", 200, "Other", &other)) {
    return 2;
  }
  printf("%d files; medians of %d paired runs; %u us between changes; ratio = baseline time / "
         "layer time\n", files, rounds, static_cast<unsigned>(pause));

  // One shared service, a thread adding and removing tuning data beside.
  InterfaceSet shared;
  if (!Start(tree.root, &shared)) return 1;
  const char *tuningDirs[] = {tuning.root.c_str()};
  TuningInfo tuningInfo = {0, 1, tuningDirs};
  // A change each millisecond, or with PAUSE 0 back to back, where the
  // opens get only what the changes' exclusive sections leave them.
  long changes = 0;  // by the one changing thread
  auto change = [&] {
    changes += 2;
    hostlayer_data_AddTuningData(shared.dataHandle, &tuningInfo);
    if (pause != 0) usleep(pause);
    hostlayer_data_RemoveTuningData(shared.dataHandle, &tuningInfo);
    if (pause != 0) usleep(pause);
  };
  for (int n : kThreadCounts) {
    Paired("open-id-shared", n, rounds, static_cast<double>(n * kOpensPerThread),
           [&] { return Timed(n, [&](int i) { OpenByIdLoop(&shared, tree, i); }, change); },
           [&] { return Timed(n, [&](int i) { FopenLoop(tree, i); }, change); });
  }
  // The longest open of the shared case, the median over the rounds of the
  // longest of all threads.
  std::function<bool(size_t)> openById = [&](size_t k) {
    DataStream *stream = nullptr;
    if (shared.dataStreamInterface->Open(shared.dataHandle, shared.heapHandle, tree.ids[k].c_str(),
                                         "rb", &stream) != RC_OK) {
      return false;
    }
    shared.dataStreamInterface->Close(stream);
    return true;
  };
  std::function<bool(size_t)> fopenOf = [&](size_t k) {
    FILE *file = fopen(tree.paths[k].c_str(), "rb");
    return file != nullptr && fclose(file) == 0;
  };
  // With the changes the thread made a second beside the opens: a change
  // that starved behind them would show there.
  for (int n : {1, 4, 16}) {
    std::vector<double> layer, baseline, changeRate;
    for (int r = 0; r < rounds; ++r) {
      for (auto *out : {&layer, &baseline}) {
        std::vector<double> longest(static_cast<size_t>(n));
        const std::function<bool(size_t)> &open = out == &layer ? openById : fopenOf;
        changes = 0;
        double seconds = Timed(
            n, [&](int i) { longest[static_cast<size_t>(i)] = LongestOpen(open, tree.ids.size(), i); },
            change);
        if (out == &layer) changeRate.push_back(static_cast<double>(changes) / seconds);
        out->push_back(*std::max_element(longest.begin(), longest.end()));
      }
    }
    printf("%-22s %2d threads  layer %7.0f us     baseline %7.0f us   changes %4.0f /s\n",
           "longest-open-shared", n, Median(layer), Median(baseline), Median(changeRate));
    fflush(stdout);
  }
  hostlayer_ReleaseInterfaces(&shared);

  // Services of their own, a thread starting and releasing another beside.
  std::vector<InterfaceSet> own(kMaxThreads);
  for (InterfaceSet &set : own) {
    if (!Start(tree.root, &set)) return 1;
  }
  auto startAndRelease = [&] {
    InterfaceSet set;
    if (Start(other.root, &set)) hostlayer_ReleaseInterfaces(&set);
  };
  for (int n : kThreadCounts) {
    Paired("open-id-own", n, rounds, static_cast<double>(n * kOpensPerThread),
           [&] { return Timed(n, [&](int i) { OpenByIdLoop(&own[i], tree, i); }, startAndRelease); },
           [&] { return Timed(n, [&](int i) { FopenLoop(tree, i); }, startAndRelease); });
  }

  // GetFullPathName on services of their own, against N times one thread.
  auto lookups = [&](int n) {
    return Timed(n, [&](int i) {
      size_t count = tree.ids.size();
      char *path = nullptr;
      for (long k = 0; k < kLookupsPerThread; ++k) {
        const std::string &id = tree.ids[(static_cast<size_t>(k) * 7 + static_cast<size_t>(i)) % count];
        if (hostlayer_data_GetFullPathName(id.c_str(), &path, own[i].dataHandle) != RC_OK) ++failures;
      }
    }, [] { usleep(1000); });
  };
  for (int n : kThreadCounts) {
    // The baseline is one thread's rate, N times over: perfect scaling.
    Paired("lookup-own", n, rounds, static_cast<double>(n * kLookupsPerThread),
           [&] { return lookups(n); }, [&] { return lookups(1); });
  }
  for (InterfaceSet &set : own) hostlayer_ReleaseInterfaces(&set);
  if (chdir("/") != 0) return 2;
  std::string remove = "rm -rf '" + scratch + "'";
  if (system(remove.c_str()) != 0) return 2;
  if (failures != 0) printf("failures: %ld\n", failures);
  return failures == 0 ? 0 : 1;
}
