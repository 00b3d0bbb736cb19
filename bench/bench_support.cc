/*
 * Reads the sizes of a run from the environment, builds the scratch files the cases work on, and
 * measures the resident memory of a stretch. TreeOf and BigFile make their data on first request
 * under the directory that Scratch creates, and remember it in static maps for later cases. The
 * makers print the error and abort when a system call fails, so a case does not run on a half-made
 * tree. RemoveScratch belongs at the very end, because TreeOf goes on returning trees whose files
 * are then gone. The peak of a stretch is taken by starting this program again and reading the
 * number it prints.
 */
#include "bench_support.h"

#include <ctype.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <random>

namespace hostlayer_test {
// The loopback server calls this in its child; the benchmarks have no
// allocation control to disarm, and do not interpose the allocator.
void DisarmAllocationFailure() {}
}  // namespace hostlayer_test

namespace hostlayer_bench {
namespace {

// An unset or empty variable gives the fallback. Text that does not start with a number gives 0,
// not the fallback, as strtoull does.
uint64_t Number(const char *name, uint64_t fallback) {
  const char *text = getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return strtoull(text, nullptr, 10);
}

// Reads a comma-separated list: "1000,5000" gives {1000, 5000}. Reading stops at the first text
// that is no number, keeping what came before, so "1000;5000" gives {1000}, and a list without a
// single number gives the fallback.
std::vector<uint32_t> Numbers(const char *name, std::vector<uint32_t> fallback) {
  const char *text = getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  std::vector<uint32_t> values;
  for (const char *p = text; *p != '\0';) {
    char *end = nullptr;
    unsigned long value = strtoul(p, &end, 10);
    if (end == p) break;
    values.push_back(static_cast<uint32_t>(value));
    p = *end == ',' ? end + 1 : end;
  }
  return values.empty() ? fallback : values;
}

// Loops because write may take only part of the bytes. With size 0 the loop is skipped and an
// empty file is left, which MakeGameTree relies on for its data files.
void WriteFile(const std::string &path, const char *bytes, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    perror(path.c_str());
    abort();
  }
  while (size > 0) {
    ssize_t done = write(fd, bytes, size);
    if (done <= 0) {
      perror(path.c_str());
      abort();
    }
    bytes += done;
    size -= static_cast<size_t>(done);
  }
  close(fd);
}

// An existing directory is an error too, which is why the root of a new tree must not exist yet.
void MakeDir(const std::string &path) {
  if (mkdir(path.c_str(), 0755) != 0) {
    perror(path.c_str());
    abort();
  }
}

// A line of /proc/self/status, in bytes.
uint64_t StatusBytes(const char *field) {
  FILE *status = fopen("/proc/self/status", "r");
  if (status == nullptr) return 0;
  char line[256];
  size_t length = strlen(field);
  uint64_t kib = 0;
  while (fgets(line, sizeof line, status) != nullptr) {
    // The colon check keeps a field from matching a longer one that begins with the same letters.
    if (strncmp(line, field, length) == 0 && line[length] == ':') {
      kib = strtoull(line + length + 1, nullptr, 10);
      break;
    }
  }
  fclose(status);
  // The kernel gives these lines in units of 1024 bytes. A field that was not found comes out as
  // 0.
  return kib * 1024;
}

// The one path that Scratch and RemoveScratch share; empty means that no directory exists at the
// moment.
std::string &ScratchPath() {
  static std::string path;
  return path;
}

}  // namespace

Sizes SizesFromEnvironment() {
  Sizes sizes;
  // Cases take the last element as the largest tree, so a list from the environment has to be in
  // ascending order.
  sizes.scanFiles = Numbers("HOSTLAYER_BENCH_SCAN_FILES", {1000, 10000, 30000, 100000});
  sizes.filesPerDir = static_cast<uint32_t>(Number("HOSTLAYER_BENCH_FILES_PER_DIR", 100));
  sizes.openEntries =
      Numbers("HOSTLAYER_BENCH_OPEN_ENTRIES", {1000, 10000, 100000, 1000000});
  sizes.cacheEntries = Numbers("HOSTLAYER_BENCH_CACHE_ENTRIES", {100000, 1000000});
  // The variable counts MiB: the default 256 becomes 268,435,456 bytes.
  sizes.readBytes = Number("HOSTLAYER_BENCH_READ_MIB", 256) << 20;
  sizes.urlBytes = Number("HOSTLAYER_BENCH_URL_MIB", 256) << 20;
  sizes.audioBytes = Number("HOSTLAYER_BENCH_AUDIO_MIB", 64) << 20;
  sizes.repetitions = static_cast<int>(Number("HOSTLAYER_BENCH_REPETITIONS", 3));
  const char *seconds = getenv("HOSTLAYER_BENCH_MIN_SECONDS");
  sizes.minSeconds = seconds != nullptr && *seconds != '\0' ? atof(seconds) : 0.5;
  return sizes;
}

const std::string &Scratch() {
  std::string &path = ScratchPath();
  if (path.empty()) {
    const char *base = getenv("HOSTLAYER_BENCH_DIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/hostlayer-bench-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable, terminated copy of the pattern.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
      perror("mkdtemp");
      abort();
    }
    path = buffer.data();
    if (chdir(path.c_str()) != 0) {
      perror(path.c_str());
      abort();
    }
  }
  return path;
}

void RemoveScratch() {
  std::string &path = ScratchPath();
  if (path.empty()) return;
  // Steps out first, so that the process is not left working in a deleted directory.
  if (chdir("/") != 0) perror("chdir");
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
  path.clear();
}

namespace {

void MakePresentTree(const std::string &root, uint32_t files, uint32_t filesPerDir, Tree *tree) {
  MakeDir(root);
  // Rounds up, so a last, partly filled leaf takes the rest: 250 files at 100 each make 3 leaves,
  // the third with 50 files. filesPerDir must not be 0.
  uint32_t leaves = (files + filesPerDir - 1) / filesPerDir;
  // Fewer than ten leaves get one group each, so no group stays empty. With 11 leaves, leaf 10
  // wraps round to Group0.
  const uint32_t groups = leaves < 10 ? leaves : 10;
  tree->directories = leaves + groups;
  for (uint32_t g = 0; g < groups; ++g) {
    std::string group = root + "/Group" + std::to_string(g);
    MakeDir(group);
    std::string header = "header of group " + std::to_string(g) + "\n";
    WriteFile(group + "/group" + std::to_string(g) + ".hdr", header.data(), header.size());
  }
  uint32_t made = 0;
  for (uint32_t leaf = 0; leaf < leaves; ++leaf) {
    std::string dir =
        root + "/Group" + std::to_string(leaf % groups) + "/Dir" + std::to_string(leaf);
    MakeDir(dir);
    for (uint32_t f = 0; f < filesPerDir && made < files; ++f, ++made) {
      // Unique ids, some with upper-case letters and several id levels.
      std::string path =
          dir + "/Voice_D" + std::to_string(leaf) + "_F" + std::to_string(f) + ".dat";
      WriteFile(path, "data", 4);
      tree->paths.push_back(path);
    }
  }
}

// Files of each directory of the game shape: log-normal with a median of 6
// and the mean of the real tree (21,675 / 1,523), brought to files exactly.
std::vector<uint32_t> GameFileCounts(uint32_t directories, uint32_t files, std::mt19937 &random) {
  // The mean of this distribution is 6 * exp(1.31 * 1.31 / 2), about 14.15 files.
  std::lognormal_distribution<double> perDirectory(std::log(6.0), 1.31);
  std::vector<uint32_t> counts(directories);
  double sum = 0;
  std::vector<double> drawn(directories);
  for (double &d : drawn) sum += d = perDirectory(random);
  uint64_t total = 0;
  for (uint32_t i = 0; i < directories; ++i) {
    // Scales the draws to the wanted sum and cuts off the fractions, so the total can only fall
    // short, by less than one file a directory; the loop below hands out the missing files at
    // random.
    total += counts[i] = static_cast<uint32_t>(drawn[i] * files / sum);
  }
  std::uniform_int_distribution<uint32_t> any(0, directories - 1);
  for (; total < files; ++total) ++counts[any(random)];
  return counts;
}

void MakeGameTree(const std::string &root, uint32_t files, Tree *tree) {
  // The fixed seed makes the tree repeatable. GameFileCounts draws from the same generator
  // afterwards, so adding or reordering draws changes the tree.
  std::mt19937 random(20231);
  // 1000 files give 71 directories, the root among them; fewer than 28 files all go into the root.
  uint32_t directories = files / 14 > 1 ? files / 14 : 1;  // 21,675 / 1,523 is 14.2
  std::vector<std::string> paths = {root};
  std::vector<uint32_t> depth = {0}, open = {0};  // open: directories that may hold more
  MakeDir(root);
  WriteFile(root + "/game.hdr", "[game]\n", 7);
  for (uint32_t d = 1; d < directories; ++d) {
    // Directory d has index d in both paths and depth, and open holds such indices. The root never
    // leaves open, so there is a parent to choose every time.
    uint32_t parent = open[std::uniform_int_distribution<size_t>(0, open.size() - 1)(random)];
    std::string path = paths[parent] + "/Area" + std::to_string(d) + "_Set";
    MakeDir(path);
    if (depth[parent] == 0) WriteFile(path + "/area.hdr", "[area]\n", 7);
    paths.push_back(path);
    depth.push_back(depth[parent] + 1);
    // A directory at depth 8 is not offered as a parent, which bounds the depth of the tree.
    if (depth.back() < 8) open.push_back(d);
  }
  tree->directories = directories - 1;
  std::vector<uint32_t> counts = GameFileCounts(directories, files, random);
  // Runs on across directories, since the level in the name repeats after 97 of them and could not
  // keep the ids unique.
  uint32_t made = 0;
  for (uint32_t d = 0; d < directories; ++d) {
    for (uint32_t f = 0; f < counts[d]; ++f, ++made) {
      // About 60 bytes: a level, a kind, the number that keeps ids unique.
      std::string path = paths[d] + "/Voice_Level" + std::to_string(d % 97) +
                         "_Dialogue_Speaker_Line_Take_Variant_" + std::to_string(made) + ".dat";
      WriteFile(path, "", 0);
      tree->paths.push_back(path);
    }
  }
}

}  // namespace

// The paths are appended, so tree should come in empty. An unknown shape creates nothing on disk.
bool MakeTree(const std::string &shape, const std::string &root, uint32_t files,
              uint32_t filesPerDir, Tree *tree) {
  tree->root = root;
  tree->files = files;
  if (shape == "present") {
    MakePresentTree(root, files, filesPerDir, tree);
  } else if (shape == "game") {
    MakeGameTree(root, files, tree);
  } else {
    return false;
  }
  return true;
}

uint32_t CountEntries(const FileEntry *entry) {
  uint32_t count = 0;
  for (; entry != nullptr; entry = entry->next) ++count;
  return count;
}

// name must be terminated at nameLength, as both copies take the terminator along; path need not
// be. For "a/b" and "X.dat" the path block is 3 + 5 + 2 = 10 bytes, for the slash and the
// terminator. calloc leaves next null, so a new entry ends its list.
FileEntry *MakeEntry(const char *path, size_t pathLength, const char *name, size_t nameLength) {
  auto *made = static_cast<FileEntry *>(calloc(1, sizeof(FileEntry)));
  made->brokerId = static_cast<char *>(malloc(nameLength + 1));
  for (size_t i = 0; i <= nameLength; ++i) {
    made->brokerId[i] = static_cast<char>(tolower(static_cast<unsigned char>(name[i])));
  }
  made->fullPath = static_cast<char *>(malloc(pathLength + nameLength + 2));
  memcpy(made->fullPath, path, pathLength);
  made->fullPath[pathLength] = '/';
  memcpy(made->fullPath + pathLength + 1, name, nameLength + 1);
  made->refCount = 1;
  return made;
}

void FreeEntryList(FileEntry *list) {
  while (list != nullptr) {
    FileEntry *next = list->next;
    free(list->brokerId);
    free(list->fullPath);
    free(list);
    list = next;
  }
}

// The map is keyed by files alone: the first call for a size fixes its filesPerDir.
const Tree &TreeOf(uint32_t files, uint32_t filesPerDir) {
  static std::map<uint32_t, std::unique_ptr<Tree>> trees;
  std::unique_ptr<Tree> &slot = trees[files];
  if (slot) return *slot;
  auto tree = std::make_unique<Tree>();
  MakeTree("present", Scratch() + "/tree" + std::to_string(files), files, filesPerDir, tree.get());
  slot = std::move(tree);
  return *slot;
}

std::string BigFile(const std::string &name, uint64_t bytes) {
  static std::map<std::string, uint64_t> made;
  std::string path = Scratch() + "/" + name;
  // Asking for the same name with another size writes the file anew.
  auto it = made.find(path);
  if (it != made.end() && it->second == bytes) return path;
  std::vector<char> block(1 << 20);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131) >> 3);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    perror(path.c_str());
    abort();
  }
  for (uint64_t left = bytes; left > 0;) {
    size_t chunk = left < block.size() ? static_cast<size_t>(left) : block.size();
    if (write(fd, block.data(), chunk) != static_cast<ssize_t>(chunk)) {
      perror(path.c_str());
      abort();
    }
    left -= chunk;
  }
  close(fd);
  made[path] = bytes;
  return path;
}

void PeakMeter::Start() {
  // Free memory inside the heap (an earlier case's registry) would otherwise
  // serve the stretch's blocks from pages already resident, unseen.
  malloc_trim(0);
  // "5" resets the peak resident size to the current one.
  int fd = open("/proc/self/clear_refs", O_WRONLY);
  if (fd >= 0) {
    if (write(fd, "5", 1) != 1) perror("clear_refs");
    close(fd);
  }
  // Read last, after the trim has given pages back, so that the stretch is measured from the
  // lowered size.
  startResident_ = StatusBytes("VmRSS");
}

uint64_t PeakMeter::PeakBytes() const {
  uint64_t peak = StatusBytes("VmHWM");
  // The peak can lie at or below the start, or be unreadable and 0; the check keeps the unsigned
  // difference from wrapping.
  return peak > startResident_ ? peak - startResident_ : 0;
}

bool PeakInFreshProcess(const std::string &name, uint64_t *peakBytes) {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return false;
  fflush(nullptr);
  pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    dup2(pipeEnds[1], STDOUT_FILENO);
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    // The new process enters main with exactly three arguments, which selects its peak branch, and
    // its standard output is the pipe.
    execl("/proc/self/exe", "hostlayer_bench", kPeakOption, name.c_str(),
          static_cast<char *>(nullptr));
    _exit(127);
  }
  // Without this the parent would hold a write end itself and the read loop would never see the
  // end of the output.
  close(pipeEnds[1]);
  std::string output;
  char block[64];
  for (ssize_t got; (got = read(pipeEnds[0], block, sizeof block)) > 0;) {
    output.append(block, static_cast<size_t>(got));
  }
  close(pipeEnds[0]);
  int status = 0;
  // Covers a failed exec (127) as well as the nonzero results of RunPeakStretch.
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return false;
  }
  *peakBytes = strtoull(output.c_str(), nullptr, 10);
  return !output.empty();
}

}  // namespace hostlayer_bench
