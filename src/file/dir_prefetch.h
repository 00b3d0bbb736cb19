// Reader threads that read the directories of a tree ahead of a walk over
// it. A cold walk waits for one device read at a time, and even a warm one
// spends most of its time in the kernel reading directories; readers walking
// the same tree on a few threads keep several reads in flight and hand each
// directory they read whole to the walk, which then takes its records over
// instead of reading it again. The walk stays the one source of truth for
// what it registers: it decides, entry by entry, what it enters and how; a
// directory is handed over only when a reader read it by the path the walk
// would open, whole and without an error, and everything else (a link, a
// directory larger than a hand-over block, one no reader reached in time)
// the walk opens and reads as it would alone.
//
// A directory is known by where it stands in the walk: the positions of the
// entries that lead to it from the top, each counted among every record of
// its directory in reading order. The walk publishes where it is; a reader
// drops what the walk has passed, and reads, for their subdirectories only,
// the directories the walk reached before any reader did.
//
// The readers allocate nothing and take no descriptor the walk cannot have
// back: everything they use is made on the walk's thread before they start,
// each holds one descriptor at a time, and Stop (which joins them) gives the
// walk every descriptor back when it runs short. They block every signal.
#ifndef HOSTLAYER_FILE_DIR_PREFETCH_H_
#define HOSTLAYER_FILE_DIR_PREFETCH_H_

#include <stdint.h>

#include "file/find.h"

namespace hostlayer {

// The most threads a scan reads directories on, the walk's own included.
constexpr int kMaxScanThreads = 32;

// How many threads a scan reads on, the walk's own included, as
// HOSTLAYER_SCAN_THREADS says: a number from 1 to kMaxScanThreads, 1 keeping
// everything on the caller's thread; 0 for anything else (unset, empty, not
// a number, out of range), which means the default. Read when a data service
// is made.
int ScanThreadsFromEnvironment();

// The default: the smaller of 8 and the processors this process may run on.
int DefaultScanThreads();

// Directories deeper than this below the top are not read ahead.
constexpr uint32_t kMaxReadAheadDepth = 255;

struct Readers;

// The readers of one walk over the tree at top. Nothing starts until the
// walk has opened startAfter directories and run for startAfterMicros: a
// small tree, or one the walk reads in less time than the threads take to
// start, is walked alone; a tree that makes the walk wait for the device
// gets its readers at the startAfter-th directory.
class DirectoryPrefetch {
 public:
  // threads: as ScanThreadsFromEnvironment gives (0 for the default).
  DirectoryPrefetch(void *heap, const char *top, int threads, uint32_t startAfter,
                    uint32_t startAfterMicros);
  ~DirectoryPrefetch() { Stop(); }
  DirectoryPrefetch(const DirectoryPrefetch &) = delete;
  DirectoryPrefetch &operator=(const DirectoryPrefetch &) = delete;

  // The walk opened a directory. Starts the readers once it has opened
  // enough and run long enough; when their memory or no thread can be had,
  // the walk goes on alone. They are tried once.
  void Opened();
  // Joins every reader and frees their memory. True when readers were
  // running, whose descriptors are now free again; they do not start again.
  bool Stop();
  // Whether readers are running.
  bool running() const { return readers_ != nullptr; }
  // The readers that started in this walk (for tests).
  int started() const { return started_; }
  // Directories the walk took over from the readers (for tests).
  uint32_t delivered() const { return delivered_; }

  // The walk goes into the entry at position index of the directory it is
  // reading (every record counted, "." and ".." included), and comes back.
  void Enter(uint32_t index);
  void Leave();
  // The walk is about to open the directory it entered, at path (joined as
  // hostlayer_CombinePath joins). When a reader read it whole, its records
  // are copied into bytes (capacity bytes) and *out describes them: true.
  // False when the walk is to read it itself. Waits only for a reader that
  // is reading this very directory.
  bool Deliver(const char *path, char *bytes, uint32_t capacity, ReadRecords *out);

 private:
  void Start();

  void *heap_;
  const char *top_;
  int threads_;
  uint32_t startAfter_;
  uint32_t startAfterMicros_;
  int64_t began_ = 0;  // the walk's start, in microseconds of CLOCK_MONOTONIC
  bool tried_ = false;
  uint32_t opened_ = 0;
  int started_ = 0;
  uint32_t delivered_ = 0;
  uint32_t depth_ = 0;  // of the walk below the top; key_ holds the first ones
  uint32_t key_[kMaxReadAheadDepth];
  Readers *readers_ = nullptr;
};

}  // namespace hostlayer

#endif  // HOSTLAYER_FILE_DIR_PREFETCH_H_
