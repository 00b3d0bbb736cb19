// The scan start-up of both tree shapes beside its floors, in rounds: each
// round runs, in an order that turns every round, the layer's start-up (the
// default), the same with HOSTLAYER_SCAN_THREADS=1, the one-thread d_type
// walk and the parallel floor, so that a slow spell of the shared machine
// falls on all four alike. Reported as each one's median and the medians of
// the per-round ratios. With HOSTLAYER_BENCH_BUSY=1 every round runs beside
// as many CPU-bound processes as the process may use processors.
#include <benchmark/benchmark.h>
#include <ctype.h>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_cases.h"
#include "bench_support.h"
#include "hostlayer.h"

namespace hostlayer_bench {
namespace {

bool IsDataFile(const char *name, size_t length) {
  return length > 4 && strcasecmp(name + length - 4, ".dat") == 0;
}

struct linux_dirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

// The parallel floor: 8 threads take directories from a shared stack, read
// each with getdents64 and make its data files' three blocks; the lists are
// spliced in walk order at the end. A directory keeps, in reading order, the
// runs of its files and its subdirectories.
struct FloorDir {
  std::string path;
  // Items in reading order: an entry, or (entry null) the next subdirectory.
  std::vector<FileEntry *> items;
  std::vector<FloorDir *> subs;
};

struct FloorWalk {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t work = PTHREAD_COND_INITIALIZER;
  std::vector<FloorDir *> stack;
  int busy = 0;
  bool done = false;
};

void ReadFloorDir(FloorWalk *walk, FloorDir *dir) {
  int fd = open(dir->path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  alignas(8) char bytes[32768];
  for (;;) {
    long got = syscall(SYS_getdents64, fd, bytes, sizeof bytes);
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      auto *entry = reinterpret_cast<linux_dirent64 *>(bytes + at);
      at += entry->d_reclen;
      const char *name = entry->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      size_t length = strlen(name);
      if (entry->d_type == DT_DIR) {
        auto *sub = new FloorDir;
        sub->path = dir->path + "/" + name;
        dir->subs.push_back(sub);
        dir->items.push_back(nullptr);
      } else if (IsDataFile(name, length)) {
        dir->items.push_back(MakeEntry(dir->path.data(), dir->path.size(), name, length));
      }
    }
  }
  close(fd);
  pthread_mutex_lock(&walk->lock);
  for (size_t i = dir->subs.size(); i > 0; --i) walk->stack.push_back(dir->subs[i - 1]);
  if (!dir->subs.empty()) pthread_cond_broadcast(&walk->work);
  pthread_mutex_unlock(&walk->lock);
}

void *FloorThread(void *argument) {
  auto *walk = static_cast<FloorWalk *>(argument);
  pthread_mutex_lock(&walk->lock);
  for (;;) {
    if (walk->stack.empty()) {
      if (walk->busy == 0) {
        walk->done = true;
        pthread_cond_broadcast(&walk->work);
      }
      if (walk->done) break;
      pthread_cond_wait(&walk->work, &walk->lock);
      continue;
    }
    FloorDir *dir = walk->stack.back();
    walk->stack.pop_back();
    ++walk->busy;
    pthread_mutex_unlock(&walk->lock);
    ReadFloorDir(walk, dir);
    pthread_mutex_lock(&walk->lock);
    --walk->busy;
  }
  pthread_mutex_unlock(&walk->lock);
  return nullptr;
}

FileEntry **Splice(FloorDir *dir, FileEntry **link) {
  size_t sub = 0;
  for (FileEntry *item : dir->items) {
    if (item != nullptr) {
      *link = item;
      link = &item->next;
    } else {
      link = Splice(dir->subs[sub++], link);
    }
  }
  for (FloorDir *below : dir->subs) delete below;
  return link;
}

FileEntry *ParallelFloor(const std::string &root, int threads = 8) {
  FloorWalk walk;
  FloorDir top;
  top.path = root;
  walk.stack.push_back(&top);
  std::vector<pthread_t> ids(static_cast<size_t>(threads));
  for (pthread_t &id : ids) pthread_create(&id, nullptr, FloorThread, &walk);
  for (pthread_t &id : ids) pthread_join(id, nullptr);
  FileEntry *list = nullptr;
  *Splice(&top, &list) = nullptr;
  return list;
}

// The one-thread d_type walk: every entry of every directory read, its type
// taken from the directory, subdirectories opened by their paths.
uint32_t TypeWalk(const std::string &path) {
  DIR *dir = opendir(path.c_str());
  if (dir == nullptr) return 0;
  uint32_t files = 0;
  while (const dirent *entry = readdir(dir)) {
    const char *name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    if (entry->d_type == DT_DIR) {
      files += TypeWalk(path + "/" + name);
    } else {
      ++files;
    }
  }
  closedir(dir);
  return files;
}

double MillisecondsOf(const timespec &from, const timespec &to) {
  return (to.tv_sec - from.tv_sec) * 1e3 + (to.tv_nsec - from.tv_nsec) / 1e6;
}

// A start-up with no cache files, checking on, as a fresh process would
// make it: threads is what HOSTLAYER_SCAN_THREADS says (null: unset). Only
// the start-up is timed, into *ms, not the release of its registry.
bool LayerStartup(const std::string &root, uint32_t files, const char *threads, double *ms) {
  if (threads != nullptr) {
    setenv("HOSTLAYER_SCAN_THREADS", threads, 1);
  } else {
    unsetenv("HOSTLAYER_SCAN_THREADS");
  }
  const char *paths[] = {root.c_str()};
  InstallInfo info = {};
  info.fmtVersion = HOSTLAYER_FORMAT_VERSION;
  info.pathCount = 1;
  info.paths = paths;
  info.flags = INSTALL_FLAG_CHECK_DUPLICATES;
  InterfaceSet set = {};
  timespec from, to;
  clock_gettime(CLOCK_MONOTONIC, &from);
  ResultCode rc = hostlayer_GetInterfaces(&set, &info);
  clock_gettime(CLOCK_MONOTONIC, &to);
  *ms = MillisecondsOf(from, to);
  bool whole = rc == RC_OK && CountEntries(set.dataHandle->fileList) == files;
  hostlayer_ReleaseInterfaces(&set);
  unsetenv("HOSTLAYER_SCAN_THREADS");
  return whole;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  if (n == 0) return 0;
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

const Tree &ShapedTree(const std::string &shape, uint32_t files, uint32_t perDir) {
  if (shape == "present") return TreeOf(files, perDir);
  static std::map<std::pair<std::string, uint32_t>, std::unique_ptr<Tree>> trees;
  std::unique_ptr<Tree> &slot = trees[{shape, files}];
  if (!slot) {
    slot = std::make_unique<Tree>();
    MakeTree(shape, Scratch() + "/" + shape + std::to_string(files), files, perDir, slot.get());
  }
  return *slot;
}

// CPU-bound processes, one for each processor this process may use, until
// the object goes.
class Busy {
 public:
  explicit Busy(bool on) {
    if (!on) return;
    cpu_set_t allowed;
    int processors = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
    for (int i = 0; i < processors; ++i) {
      pid_t child = fork();
      if (child == 0) {
        for (volatile uint64_t spin = 0;; ++spin) {
        }
      }
      if (child > 0) children_.push_back(child);
    }
  }
  ~Busy() {
    for (pid_t child : children_) kill(child, SIGKILL);
    for (pid_t child : children_) waitpid(child, nullptr, 0);
  }

 private:
  std::vector<pid_t> children_;
};

// The four runs of a round, timed one by one.
void ScanRounds(benchmark::State &state, std::string shape, uint32_t files, uint32_t perDir,
                bool busy) {
  const Tree &tree = ShapedTree(shape, files, perDir);
  const std::string root = tree.root;
  // The data files of the tree: every file the floor registers.
  FileEntry *check = ParallelFloor(root);
  const uint32_t dataFiles = CountEntries(check);
  FreeEntryList(check);
  double unused = 0;
  if (dataFiles != tree.files || !LayerStartup(root, dataFiles, nullptr, &unused)) {
    state.SkipWithError("the tree was not registered whole");
    return;
  }
  enum { kLayer, kOne, kWalk, kFloor, kRuns };
  std::vector<double> ms[kRuns];
  std::vector<double> toFloor, toWalk, toOne;
  Busy load(busy);
  int round = 0;
  for (auto _ : state) {
    double took[kRuns] = {};
    bool whole = true;
    for (int step = 0; step < kRuns; ++step) {
      int run = (step + round) % kRuns;
      timespec from, to;
      switch (run) {
        case kLayer: whole = LayerStartup(root, dataFiles, nullptr, &took[run]) && whole; break;
        case kOne: whole = LayerStartup(root, dataFiles, "1", &took[run]) && whole; break;
        case kWalk:
          clock_gettime(CLOCK_MONOTONIC, &from);
          benchmark::DoNotOptimize(TypeWalk(root));
          clock_gettime(CLOCK_MONOTONIC, &to);
          took[run] = MillisecondsOf(from, to);
          break;
        case kFloor: {
          clock_gettime(CLOCK_MONOTONIC, &from);
          FileEntry *list = ParallelFloor(root);
          clock_gettime(CLOCK_MONOTONIC, &to);
          took[run] = MillisecondsOf(from, to);
          whole = CountEntries(list) == dataFiles && whole;
          FreeEntryList(list);
          break;
        }
      }
    }
    ++round;
    if (!whole) {
      state.SkipWithError("a run did not register every file");
      break;
    }
    for (int run = 0; run < kRuns; ++run) ms[run].push_back(took[run]);
    toFloor.push_back(took[kLayer] / took[kFloor]);
    toWalk.push_back(took[kLayer] / took[kWalk]);
    toOne.push_back(took[kLayer] / took[kOne]);
  }
  state.counters["layer_ms"] = Median(ms[kLayer]);
  state.counters["one_thread_ms"] = Median(ms[kOne]);
  state.counters["walk_ms"] = Median(ms[kWalk]);
  state.counters["floor_ms"] = Median(ms[kFloor]);
  // The ratios' medians and, for their ranges, the lowest and highest.
  auto ratio = [&](const char *name, const std::vector<double> &values) {
    state.counters[name] = Median(values);
    if (values.empty()) return;
    state.counters[std::string(name) + "_lo"] = *std::min_element(values.begin(), values.end());
    state.counters[std::string(name) + "_hi"] = *std::max_element(values.begin(), values.end());
  };
  ratio("to_floor", toFloor);
  ratio("to_walk", toWalk);
  ratio("to_one", toOne);
  state.counters["files"] = dataFiles;
}

}  // namespace

uint32_t ParallelFloorFiles(const std::string &root) {
  FileEntry *list = ParallelFloor(root);
  uint32_t files = CountEntries(list);
  FreeEntryList(list);
  return files;
}

void RegisterScanCases(const Sizes &sizes) {
  const char *busyText = getenv("HOSTLAYER_BENCH_BUSY");
  bool busy = busyText != nullptr && strcmp(busyText, "1") == 0;
  for (const char *shape : {"present", "game"}) {
    for (uint32_t files : sizes.scanFiles) {
      std::string name = std::string("scan_rounds_") + shape + (busy ? "_busy" : "") + "/" +
                         std::to_string(files) + "/rounds";
      benchmark::RegisterBenchmark(name.c_str(), ScanRounds, std::string(shape), files,
                                   sizes.filesPerDir, busy)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Iterations(sizes.repetitions * 3);
    }
  }
}

}  // namespace hostlayer_bench
