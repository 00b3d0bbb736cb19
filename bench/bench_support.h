// What the benchmarks share: the sizes of a run, a scratch directory with
// generated trees and files, and a meter of peak resident memory.
#ifndef HOSTLAYER_BENCH_BENCH_SUPPORT_H_
#define HOSTLAYER_BENCH_BENCH_SUPPORT_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "hostlayer.h"

namespace hostlayer_bench {

// Sizes of one run, from the environment (HOSTLAYER_BENCH_*), so that a
// quick run on a busy machine and the full run use the same program.
struct Sizes {
  std::vector<uint32_t> scanFiles;  // tree sizes, the largest last
  uint32_t filesPerDir;
  std::vector<uint32_t> openEntries;   // registry sizes for opening by id
  std::vector<uint32_t> cacheEntries;  // registry sizes for the cache start-up
  uint64_t readBytes;
  uint64_t urlBytes;
  uint64_t audioBytes;
  int repetitions;
  double minSeconds;  // per repetition
};
Sizes SizesFromEnvironment();

// The scratch directory of the run, made on first use and removed by
// RemoveScratch. The process works inside it, so relative files (the
// temporary audio copy) land there too.
const std::string &Scratch();
void RemoveScratch();

// A tree of `files` data files, `filesPerDir` in each leaf directory, leaves
// grouped under ten group directories, one header file per group. Made once
// per size.
struct Tree {
  std::string root;
  uint32_t files;
  uint32_t directories;            // leaves and groups, the root not counted
  std::vector<std::string> paths;  // every data file, in creation order
};
const Tree &TreeOf(uint32_t files, uint32_t filesPerDir);

// Makes the tree of that shape at root (which must not exist) into tree:
// "present", the tree above; "game", the shape of a real game's data
// (21,675 files in 1,523 directories, scaled: a median of 6 files a
// directory and a long tail, depth up to 8, file names of about 60 bytes, a
// header file at the top and in each directory of the first level). The
// same files and shape make the same tree. False for an unknown shape.
bool MakeTree(const std::string &shape, const std::string &root, uint32_t files,
              uint32_t filesPerDir, Tree *tree);

// The entries of a list from entry on.
uint32_t CountEntries(const FileEntry *entry);
// The three blocks of a registry entry a baseline makes with malloc for the
// data file name (nameLength bytes) of the directory at path (pathLength
// bytes): the entry, its id (the name lowered), its path. FreeEntryList
// frees a list of them.
FileEntry *MakeEntry(const char *path, size_t pathLength, const char *name, size_t nameLength);
void FreeEntryList(FileEntry *list);

// A file of `bytes` bytes of a fixed pattern, made once per name.
std::string BigFile(const std::string &name, uint64_t bytes);

// Peak resident memory of a stretch of the run, from the kernel's high-water
// mark, which Start resets.
class PeakMeter {
 public:
  void Start();
  // Bytes above the resident size at Start, at the highest point since.
  uint64_t PeakBytes() const;

 private:
  uint64_t startResident_ = 0;
};

// Measures the peak memory of the stretch called name in a new process of
// this program (started with kPeakOption and name, the sizes passed on in
// the environment): in a process that has held a large registry, a big
// block may come from freed heap memory instead of being mapped afresh, and
// how it then grows depends on what ran before. False when the child failed.
constexpr const char *kPeakOption = "--peak";
bool PeakInFreshProcess(const std::string &name, uint64_t *peakBytes);

}  // namespace hostlayer_bench

#endif  // HOSTLAYER_BENCH_BENCH_SUPPORT_H_
