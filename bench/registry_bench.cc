// The registry cases: scanning a tree, starting up from the cache files, and
// opening data by broker id, each beside the system calls it cannot avoid.
#include <benchmark/benchmark.h>
#include <ctype.h>
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "bench_cases.h"
#include "bench_support.h"
#include "hostlayer.h"

namespace hostlayer_bench {
namespace {

// The layer's scan of the whole tree into a fresh registry.
bool ScanOnce(const Tree &tree, uint32_t checkDuplicates) {
  DataClass data = {};
  data.checkDuplicates = checkDuplicates;
  char *header = nullptr;
  const char *paths[] = {tree.root.c_str()};
  ResultCode rc = hostlayer_FindFiles(&data, nullptr, 1, paths, &header, &data.fileList, 1);
  bool complete = rc == RC_OK && CountEntries(data.fileList) == tree.files && header != nullptr;
  hostlayer_FreeFiles(nullptr, header, data.fileList);
  return complete;
}

// The paths of a directory's entries, made in one buffer: the directory's
// path and a "/" once, each name after them.
struct ChildPaths {
  char path[4096];
  size_t length;
  explicit ChildPaths(const char *dirPath) : length(strlen(dirPath)) {
    memcpy(path, dirPath, length);
    path[length] = '/';
  }
  // The path of the entry name (nameLength bytes), or null when it is too
  // long for the buffer.
  const char *Of(const char *name, size_t nameLength) {
    if (length + 1 + nameLength + 1 > sizeof path) return nullptr;
    memcpy(path + length + 1, name, nameLength + 1);
    return path;
  }
};

bool IsDotOrDotDot(const char *name) { return strcmp(name, ".") == 0 || strcmp(name, "..") == 0; }

// What no scan can do without: every entry of every directory read and
// asked for its kind, the path of each built for the question.
uint32_t WalkTree(const char *dirPath) {
  DIR *dir = opendir(dirPath);
  if (dir == nullptr) return 0;
  uint32_t files = 0;
  ChildPaths children(dirPath);
  while (const dirent *entry = readdir(dir)) {
    if (IsDotOrDotDot(entry->d_name)) continue;
    const char *path = children.Of(entry->d_name, strlen(entry->d_name));
    if (path == nullptr) continue;
    struct stat info;
    if (stat(path, &info) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      files += WalkTree(path);
    } else {
      ++files;
    }
  }
  closedir(dir);
  return files;
}

// The floor of any scan: every entry of every directory read, its type taken
// from the directory (asked for with stat only where the directory does not
// give it), subdirectories opened by their paths. With blocks given, each
// data file also gets the three blocks a registry entry needs (the entry, its
// id: the name lowered, its path), appended at *blocks: what any scan that
// registers the file must make besides walking.
uint32_t WalkTreeByType(const char *dirPath, FileEntry ***blocks = nullptr) {
  DIR *dir = opendir(dirPath);
  if (dir == nullptr) return 0;
  uint32_t files = 0;
  ChildPaths children(dirPath);
  while (const dirent *entry = readdir(dir)) {
    if (IsDotOrDotDot(entry->d_name)) continue;
    unsigned char type = entry->d_type;
    size_t nameLength = strlen(entry->d_name);
    const char *path = children.Of(entry->d_name, nameLength);
    if (path == nullptr) continue;
    if (type == DT_UNKNOWN || type == DT_LNK) {
      struct stat info;
      if (stat(path, &info) != 0) continue;
      type = S_ISDIR(info.st_mode) ? DT_DIR : DT_REG;
    }
    if (type == DT_DIR) {
      files += WalkTreeByType(path, blocks);
      continue;
    }
    ++files;
    if (blocks != nullptr && nameLength > 4 &&
        strcasecmp(entry->d_name + nameLength - 4, ".dat") == 0) {
      FileEntry *made = MakeEntry(children.path, children.length, entry->d_name, nameLength);
      **blocks = made;
      *blocks = &made->next;
    }
  }
  closedir(dir);
  return files;
}

void ScanLayer(benchmark::State &state, uint32_t files, uint32_t perDir, uint32_t checking) {
  const Tree &tree = TreeOf(files, perDir);
  if (!ScanOnce(tree, checking)) {
    state.SkipWithError("the scan did not register every file");
    return;
  }
  for (auto _ : state) {
    DataClass data = {};
    data.checkDuplicates = checking;
    char *header = nullptr;
    const char *paths[] = {tree.root.c_str()};
    ResultCode rc = hostlayer_FindFiles(&data, nullptr, 1, paths, &header, &data.fileList, 1);
    state.PauseTiming();
    if (rc != RC_OK) state.SkipWithError("scan failed");
    hostlayer_FreeFiles(nullptr, header, data.fileList);
    state.ResumeTiming();
  }
  state.counters["files"] = files;
}

void ScanBaseline(benchmark::State &state, uint32_t files, uint32_t perDir) {
  const Tree &tree = TreeOf(files, perDir);
  for (auto _ : state) benchmark::DoNotOptimize(WalkTree(tree.root.c_str()));
  state.counters["files"] = files;
}

void ScanByTypeBaseline(benchmark::State &state, uint32_t files, uint32_t perDir) {
  const Tree &tree = TreeOf(files, perDir);
  // The headers count as files too.
  if (WalkTreeByType(tree.root.c_str()) < files) {
    state.SkipWithError("the walk did not find every file");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(WalkTreeByType(tree.root.c_str()));
  state.counters["files"] = files;
}

void ScanBlocksBaseline(benchmark::State &state, uint32_t files, uint32_t perDir) {
  const Tree &tree = TreeOf(files, perDir);
  for (auto _ : state) {
    FileEntry *list = nullptr;
    FileEntry **tail = &list;
    WalkTreeByType(tree.root.c_str(), &tail);
    state.PauseTiming();
    if (CountEntries(list) != files) state.SkipWithError("the walk did not find every file");
    FreeEntryList(list);
    state.ResumeTiming();
  }
  state.counters["files"] = files;
}

struct CacheFiles {
  std::string list;
  std::string header;
};

InstallInfo Install(uint16_t pathCount, const char **paths, const CacheFiles &cache) {
  InstallInfo info = {};
  info.fmtVersion = HOSTLAYER_FORMAT_VERSION;
  info.pathCount = pathCount;
  info.paths = paths;
  info.headerFilePath = cache.header.c_str();
  info.listFilePath = cache.list.c_str();
  return info;
}

// The start-up an engine makes without cache files: a scan of the tree with
// duplicate checking on; with oneThread, as HOSTLAYER_SCAN_THREADS=1 makes
// it, without reader threads.
void StartupScanChecked(benchmark::State &state, uint32_t files, uint32_t perDir,
                        bool oneThread) {
  const Tree &tree = TreeOf(files, perDir);
  const char *paths[] = {tree.root.c_str()};
  InstallInfo info = {};
  info.fmtVersion = HOSTLAYER_FORMAT_VERSION;
  info.pathCount = 1;
  info.paths = paths;
  info.flags = INSTALL_FLAG_CHECK_DUPLICATES;
  // Read when the data service is made, inside the timed start-up.
  if (oneThread) setenv("HOSTLAYER_SCAN_THREADS", "1", 1);
  for (auto _ : state) {
    InterfaceSet set = {};
    ResultCode rc = hostlayer_GetInterfaces(&set, &info);
    state.PauseTiming();
    if (rc != RC_OK || CountEntries(set.dataHandle->fileList) != files) {
      state.SkipWithError("scan start-up failed");
    }
    hostlayer_ReleaseInterfaces(&set);
    state.ResumeTiming();
  }
  if (oneThread) unsetenv("HOSTLAYER_SCAN_THREADS");
}

CacheFiles CacheOf(const Tree &tree) { return {tree.root + ".list", tree.root + ".hdr"}; }

void StartupScan(benchmark::State &state, uint32_t files, uint32_t perDir) {
  const Tree &tree = TreeOf(files, perDir);
  CacheFiles cache = CacheOf(tree);
  const char *paths[] = {tree.root.c_str()};
  InstallInfo info = Install(1, paths, cache);
  for (auto _ : state) {
    InterfaceSet set = {};
    ResultCode rc = hostlayer_GetInterfaces(&set, &info);
    state.PauseTiming();
    if (rc != RC_OK) state.SkipWithError("scan start-up failed");
    hostlayer_ReleaseInterfaces(&set);
    state.ResumeTiming();
  }
}

// The cache files of a registry of `entries` entries over the files of tree:
// entry i has the id the tree's file i would have ("voice/d<i / perDir>/f<i %
// perDir>", so that up to the tree's size they are the tree's own ids) and
// the path of the tree's file i modulo its size, so a registry larger than
// the tree maps its ids onto fewer real files. Written once per size.
CacheFiles RegistryFiles(uint32_t entries, const Tree &tree, uint32_t perDir) {
  static std::map<uint32_t, CacheFiles> made;
  auto found = made.find(entries);
  if (found != made.end()) return found->second;
  CacheFiles files = {Scratch() + "/registry" + std::to_string(entries) + ".list",
                      Scratch() + "/registry" + std::to_string(entries) + ".hdr"};
  FILE *list = fopen(files.list.c_str(), "wb");
  FILE *header = fopen(files.header.c_str(), "wb");
  if (list == nullptr || header == nullptr) {
    perror(files.list.c_str());
    abort();
  }
  fputs("header of the registry\n", header);
  for (uint32_t i = 0; i < entries; ++i) {
    fprintf(list, "voice/d%u/f%u\t%s\r\n", i / perDir, i % perDir,
            tree.paths[i % tree.paths.size()].c_str());
  }
  if (fclose(list) != 0 || fclose(header) != 0) {
    perror(files.list.c_str());
    abort();
  }
  made[entries] = files;
  return files;
}

// The tree whose files a registry of `entries` entries opens: the scan tree
// of that size, or the largest scan tree for a larger registry.
const Tree &BackingTree(uint32_t entries, const Sizes &sizes) {
  uint32_t largest = sizes.scanFiles.back();
  return TreeOf(entries < largest ? entries : largest, sizes.filesPerDir);
}

void StartupCache(benchmark::State &state, uint32_t entries, const Sizes &sizes) {
  CacheFiles cache = RegistryFiles(entries, BackingTree(entries, sizes), sizes.filesPerDir);
  InstallInfo info = Install(0, nullptr, cache);
  for (auto _ : state) {
    InterfaceSet set = {};
    ResultCode rc = hostlayer_GetInterfaces(&set, &info);
    state.PauseTiming();
    if (rc != RC_OK || CountEntries(set.dataHandle->fileList) != entries) {
      state.SkipWithError("cache start-up failed");
    }
    hostlayer_ReleaseInterfaces(&set);
    state.ResumeTiming();
  }
}

// The layer's parse of the list file alone, into a DataClass of the
// benchmark's own: no start-up around it and no id index (the layer keeps
// none for a record it did not make).
void ParseListAlone(benchmark::State &state, uint32_t entries, const Sizes &sizes) {
  CacheFiles cache = RegistryFiles(entries, BackingTree(entries, sizes), sizes.filesPerDir);
  for (auto _ : state) {
    DataClass data = {};
    ResultCode rc = hostlayer_ParseListFile(&data, nullptr, cache.list.c_str(), &data.fileList);
    state.PauseTiming();
    if (rc != RC_OK || CountEntries(data.fileList) != entries) {
      state.SkipWithError("the list file did not parse");
    }
    hostlayer_FreeFiles(nullptr, nullptr, data.fileList);
    state.ResumeTiming();
  }
}

// The floor of a start-up from the cache files: the list file read whole and
// each line made into the three blocks of a registry entry (the entry, its
// id, its path), linked in file order.
FileEntry *ReadList(const char *path) {
  FILE *file = fopen(path, "rb");
  if (file == nullptr) return nullptr;
  fseek(file, 0, SEEK_END);
  long size = ftell(file);
  fseek(file, 0, SEEK_SET);
  char *text = static_cast<char *>(malloc(static_cast<size_t>(size) + 1));
  size_t got = fread(text, 1, static_cast<size_t>(size), file);
  fclose(file);
  text[got] = '\0';
  FileEntry *head = nullptr;
  FileEntry **link = &head;
  for (char *p = text; *p != '\0';) {
    char *tab = strchr(p, '\t');
    if (tab == nullptr) break;
    char *end = strchr(tab, '\r');
    if (end == nullptr) break;
    auto *entry = static_cast<FileEntry *>(calloc(1, sizeof(FileEntry)));
    entry->brokerId = static_cast<char *>(malloc(static_cast<size_t>(tab - p) + 1));
    memcpy(entry->brokerId, p, static_cast<size_t>(tab - p));
    entry->brokerId[tab - p] = '\0';
    entry->fullPath = static_cast<char *>(malloc(static_cast<size_t>(end - tab)));
    memcpy(entry->fullPath, tab + 1, static_cast<size_t>(end - tab - 1));
    entry->fullPath[end - tab - 1] = '\0';
    *link = entry;
    link = &entry->next;
    p = end + 2;
  }
  free(text);
  return head;
}

void StartupCacheBaseline(benchmark::State &state, uint32_t entries, const Sizes &sizes) {
  CacheFiles cache = RegistryFiles(entries, BackingTree(entries, sizes), sizes.filesPerDir);
  for (auto _ : state) {
    FileEntry *list = ReadList(cache.list.c_str());
    state.PauseTiming();
    if (CountEntries(list) != entries) state.SkipWithError("the list file was not read whole");
    FreeEntryList(list);
    state.ResumeTiming();
  }
}

double Milliseconds(const timespec &from, const timespec &to) {
  return (to.tv_sec - from.tv_sec) * 1e3 + (to.tv_nsec - from.tv_nsec) / 1e6;
}

double MedianOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  if (n == 0) return 0;
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Runs run (a call that says whether it did its whole work), timed on its
// own into *outMs.
template <typename Run>
bool TimedRun(const Run &run, double *outMs) {
  timespec from, to;
  clock_gettime(CLOCK_MONOTONIC, &from);
  bool whole = run();
  clock_gettime(CLOCK_MONOTONIC, &to);
  *outMs = Milliseconds(from, to);
  return whole;
}

// The pairs of a paired case: a run of the layer and one of its baseline,
// which goes first changing every pair, so that a slow spell of the machine,
// which on this kind of machine makes every case up to half again as slow
// for seconds at a time, falls on both sides of a pair alike. Reported as
// each side's median time and the median ratio of the pairs.
class Pairs {
 public:
  template <typename Layer, typename Floor>
  bool Take(const Layer &layer, const Floor &floor) {
    bool layerFirst = ratios_.size() % 2 == 0;
    double first = 0, second = 0;
    bool whole = layerFirst ? TimedRun(layer, &first) && TimedRun(floor, &second)
                            : TimedRun(floor, &first) && TimedRun(layer, &second);
    layer_.push_back(layerFirst ? first : second);
    floor_.push_back(layerFirst ? second : first);
    ratios_.push_back(layer_.back() / floor_.back());
    return whole;
  }
  void Report(benchmark::State &state) const {
    state.counters["layer_ms"] = MedianOf(layer_);
    state.counters["floor_ms"] = MedianOf(floor_);
    state.counters["ratio"] = MedianOf(ratios_);
  }

 private:
  std::vector<double> layer_, floor_, ratios_;
};

// One start-up from the cache files by the layer, or by the floor; the
// registry is released within the call. False when it did not load every
// entry.
bool LayerStartup(const InstallInfo &info, uint32_t entries) {
  InterfaceSet set = {};
  bool whole = hostlayer_GetInterfaces(&set, &info) == RC_OK &&
               CountEntries(set.dataHandle->fileList) == entries;
  hostlayer_ReleaseInterfaces(&set);
  return whole;
}

bool FloorStartup(const CacheFiles &cache, uint32_t entries) {
  FileEntry *list = ReadList(cache.list.c_str());
  bool whole = CountEntries(list) == entries;
  FreeEntryList(list);
  return whole;
}

// StartupCache and StartupCacheBaseline in pairs, three an iteration. Each
// repetition first makes one pair it does not count: the first start-ups
// after another case meet that case's freed blocks in the heap.
void StartupCachePaired(benchmark::State &state, uint32_t entries, const Sizes &sizes) {
  constexpr int kPairsAnIteration = 3;
  CacheFiles cache = RegistryFiles(entries, BackingTree(entries, sizes), sizes.filesPerDir);
  InstallInfo info = Install(0, nullptr, cache);
  auto layer = [&] { return LayerStartup(info, entries); };
  auto floor = [&] { return FloorStartup(cache, entries); };
  Pairs pairs, warmUp;
  bool whole = warmUp.Take(layer, floor);
  for (auto _ : state) {
    for (int pair = 0; whole && pair < kPairsAnIteration; ++pair) whole = pairs.Take(layer, floor);
    if (!whole) state.SkipWithError("a start-up did not load every entry");
  }
  pairs.Report(state);
}

// A registry of `entries` entries, started up from its cache files, and the
// order in which its ids are opened: spread over the whole list, so that a
// walk from the head would pass half the list on average.
struct Registry {
  InterfaceSet set = {};
  std::vector<std::string> ids;
  std::vector<std::string> paths;
  std::vector<uint32_t> order;
};

bool StartRegistry(Registry &registry, uint32_t entries, const Sizes &sizes) {
  CacheFiles cache = RegistryFiles(entries, BackingTree(entries, sizes), sizes.filesPerDir);
  InstallInfo info = Install(0, nullptr, cache);
  if (hostlayer_GetInterfaces(&registry.set, &info) != RC_OK) return false;
  registry.ids.reserve(entries);
  registry.paths.reserve(entries);
  for (const FileEntry *e = registry.set.dataHandle->fileList; e != nullptr; e = e->next) {
    registry.ids.push_back(e->brokerId);
    registry.paths.push_back(e->fullPath);
  }
  registry.order.reserve(entries);
  for (uint32_t i = 0; i < registry.ids.size(); ++i) {
    registry.order.push_back(static_cast<uint32_t>((uint64_t(i) * 7919u) % registry.ids.size()));
  }
  return registry.ids.size() == entries;
}

// Opens and closes the id at position at of the registry's order through
// IDataStream, or its path with fopen.
bool OpenIdOnce(const Registry &registry, uint32_t at) {
  const IDataStream *streams = registry.set.dataStreamInterface;
  DataStream *stream = nullptr;
  const char *id = registry.ids[registry.order[at]].c_str();
  if (streams->Open(registry.set.dataHandle, registry.set.heapHandle, id, "rb", &stream) != RC_OK) {
    return false;
  }
  streams->Close(stream);
  return true;
}

bool OpenPathOnce(const Registry &registry, uint32_t at) {
  FILE *file = fopen(registry.paths[registry.order[at]].c_str(), "rb");
  if (file == nullptr) return false;
  fclose(file);
  return true;
}

void OpenById(benchmark::State &state, uint32_t entries, const Sizes &sizes) {
  Registry registry;
  if (!StartRegistry(registry, entries, sizes)) {
    state.SkipWithError("could not start the registry");
    hostlayer_ReleaseInterfaces(&registry.set);
    return;
  }
  uint32_t next = 0;
  for (auto _ : state) {
    if (!OpenIdOnce(registry, next)) {
      state.SkipWithError("open by id failed");
      break;
    }
    if (++next == registry.order.size()) next = 0;
  }
  hostlayer_ReleaseInterfaces(&registry.set);
}

void OpenByIdBaseline(benchmark::State &state, uint32_t entries, const Sizes &sizes) {
  Registry registry;
  bool started = StartRegistry(registry, entries, sizes);
  hostlayer_ReleaseInterfaces(&registry.set);  // only its paths are wanted
  if (!started) {
    state.SkipWithError("could not start the registry");
    return;
  }
  uint32_t next = 0;
  for (auto _ : state) {
    if (!OpenPathOnce(registry, next)) {
      state.SkipWithError("fopen failed");
      break;
    }
    if (++next == registry.order.size()) next = 0;
  }
}

// OpenById and OpenByIdBaseline in pairs, an id at a time: a few
// microseconds each, which a slow spell of the machine moves by half.
void OpenByIdPaired(benchmark::State &state, uint32_t entries, const Sizes &sizes) {
  Registry registry;
  if (!StartRegistry(registry, entries, sizes)) {
    state.SkipWithError("could not start the registry");
    hostlayer_ReleaseInterfaces(&registry.set);
    return;
  }
  Pairs pairs;
  uint32_t next = 0;
  for (auto _ : state) {
    if (!pairs.Take([&] { return OpenIdOnce(registry, next); },
                    [&] { return OpenPathOnce(registry, next); })) {
      state.SkipWithError("an open failed");
      break;
    }
    if (++next == registry.order.size()) next = 0;
  }
  hostlayer_ReleaseInterfaces(&registry.set);
  pairs.Report(state);
}

std::string Name(const std::string &group, uint32_t size, const char *side) {
  return group + "/" + std::to_string(size) + "/" + side;
}

}  // namespace

int RunColdCase(const std::string &kind, const std::string &root, const std::string &list,
                const std::string &header) {
  const char *paths[] = {root.c_str()};
  const CacheFiles cache = {list, header};
  InstallInfo info = Install(kind == "cache" ? 0 : 1, paths, cache);
  if (kind == "scan") {
    info.headerFilePath = nullptr;
    info.listFilePath = nullptr;
  }
  info.flags = INSTALL_FLAG_CHECK_DUPLICATES;
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  bool ran = false;
  uint32_t count = 0;
  if (kind == "walk") {
    count = WalkTreeByType(root.c_str());
    ran = count > 0;
  } else if (kind == "floor") {
    count = ParallelFloorFiles(root);
    ran = count > 0;
  } else if (kind == "scan" || kind == "cache" || kind == "write") {
    InterfaceSet set = {};
    ran = hostlayer_GetInterfaces(&set, &info) == RC_OK;
    clock_gettime(CLOCK_MONOTONIC, &end);
    if (ran) count = CountEntries(set.dataHandle->fileList);
    hostlayer_ReleaseInterfaces(&set);
  }
  if (kind == "walk" || kind == "floor") clock_gettime(CLOCK_MONOTONIC, &end);
  if (!ran) {
    fprintf(stderr, "cold case %s failed on %s\n", kind.c_str(), root.c_str());
    return 1;
  }
  double ms = (end.tv_sec - start.tv_sec) * 1e3 + (end.tv_nsec - start.tv_nsec) / 1e6;
  printf("%.3f %u\n", ms, count);
  return 0;
}

void RegisterRegistryCases(const Sizes &sizes) {
  const uint32_t perDir = sizes.filesPerDir;
  for (uint32_t files : sizes.scanFiles) {
    Register(sizes, Name("scan", files, "baseline"), ScanBaseline, files, perDir);
    Register(sizes, Name("scan_dtype", files, "baseline"), ScanByTypeBaseline, files, perDir);
    Register(sizes, Name("scan_blocks", files, "baseline"), ScanBlocksBaseline, files, perDir);
    Register(sizes, Name("scan_off", files, "layer"), ScanLayer, files, perDir, 0u);
    Register(sizes, Name("scan_on", files, "layer"), ScanLayer, files, perDir, 1u);
  }
  const uint32_t largest = sizes.scanFiles.back();
  Register(sizes, Name("startup_scan", largest, "layer"), StartupScan, largest, perDir);
  Register(sizes, Name("startup_scan_on", largest, "layer"), StartupScanChecked, largest, perDir,
           false);
  Register(sizes, Name("startup_scan_one", largest, "layer"), StartupScanChecked, largest, perDir,
           true);
  for (uint32_t entries : sizes.cacheEntries) {
    Register(sizes, Name("startup_cache", entries, "layer"), StartupCache, entries, sizes);
    Register(sizes, Name("startup_cache", entries, "baseline"), StartupCacheBaseline, entries,
             sizes);
    Register(sizes, Name("list_parse", entries, "layer"), ParseListAlone, entries, sizes);
    Register(sizes, Name("startup_cache_paired", entries, "pair"), StartupCachePaired, entries,
             sizes);
  }
  for (uint32_t entries : sizes.openEntries) {
    Register(sizes, Name("open_id", entries, "layer"), OpenById, entries, sizes);
    Register(sizes, Name("open_id", entries, "baseline"), OpenByIdBaseline, entries, sizes);
    Register(sizes, Name("open_id_paired", entries, "pair"), OpenByIdPaired, entries, sizes);
  }
}

}  // namespace hostlayer_bench
