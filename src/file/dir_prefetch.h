// Reader threads that read the directories of a tree ahead of a walk over
// it. A cold walk waits for one device read at a time; readers walking the
// same tree on a few threads keep several reads in flight, and the walk then
// finds the directories and their entries in the kernel's caches. The walk
// itself stays the one source of truth: it opens and reads every directory
// as it would alone, so what it registers cannot depend on the readers.
//
// The readers allocate nothing and take no descriptor the walk cannot have
// back: everything they use is made on the walk's thread before they start,
// each holds one descriptor at a time, and Stop (which joins them) gives the
// walk every descriptor back when it runs short. They block every signal.
#ifndef HOSTLAYER_FILE_DIR_PREFETCH_H_
#define HOSTLAYER_FILE_DIR_PREFETCH_H_

#include <stdint.h>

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

struct Readers;

// The readers of one walk over the tree at top. Nothing starts until the
// walk has opened startAfter directories: a small tree is walked alone, in
// the time one thread takes to start. With onlyWhenWaiting, they start only
// once the walk's thread has been put to sleep a few times (it waited for
// the device, or for a file system over the network): over a tree in the
// kernel's caches the readers would only compete with the walk for the same
// directories.
class DirectoryPrefetch {
 public:
  // threads: as ScanThreadsFromEnvironment gives (0 for the default).
  DirectoryPrefetch(void *heap, const char *top, int threads, uint32_t startAfter,
                    bool onlyWhenWaiting);
  ~DirectoryPrefetch() { Stop(); }
  DirectoryPrefetch(const DirectoryPrefetch &) = delete;
  DirectoryPrefetch &operator=(const DirectoryPrefetch &) = delete;

  // The walk opened a directory. Starts the readers from the startAfter-th
  // on, when the walk waits; when their memory or no thread can be had, the
  // walk goes on alone. They are tried once.
  void Opened();
  // Joins every reader and frees their memory. True when readers were
  // running, whose descriptors are now free again; they do not start again.
  bool Stop();
  // The readers that started in this walk (for tests).
  int started() const { return started_; }

 private:
  void Start();
  bool Waiting();

  void *heap_;
  const char *top_;
  int threads_;
  uint32_t startAfter_;
  bool onlyWhenWaiting_;
  bool tried_ = false;
  uint32_t opened_ = 0;
  long sleepsBefore_ = 0;
  int started_ = 0;
  Readers *readers_ = nullptr;
};

}  // namespace hostlayer

#endif  // HOSTLAYER_FILE_DIR_PREFETCH_H_
