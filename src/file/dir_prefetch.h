// Reader threads that read the directories of a tree ahead of a walk over
// it. A cold walk waits for one device read at a time, and even a warm one
// spends most of its time reading directories and making the blocks of its
// entries; readers each take a whole directory, sort its entries as the walk
// would (NextEntry), make every data file's entry (id, full path, the
// block that holds them) and hash, and give
// each subdirectory a slot of its own for the next reader. The walk takes
// the directories in its own order, one slot at a time, and only links.
//
// Until the readers start the walk reads alone; after, the rest of each
// directory it is in is the root of slots. A slot is waiting (on the readers' stack), taken (a reader or the walk
// reads it), read, failed (the walk opens and reads it as it would alone,
// so that every failure and its code stay the walk's own) or a loop (its
// directory is one of the slots above it: nothing read). The walk reads a
// slot no reader took yet itself, and waits only for one a reader is
// reading; after the readers stop, it reads every slot itself.
//
// Readers hold one descriptor at a time; Stop (which joins them) gives the
// walk every descriptor back when it runs short. They block every signal,
// and their stacks end in a guard page.
#ifndef HOSTLAYER_FILE_DIR_PREFETCH_H_
#define HOSTLAYER_FILE_DIR_PREFETCH_H_

#include <pthread.h>
#include <stdint.h>
#include <sys/types.h>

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

// The processors this process may run on.
int AllowedProcessors();

// The readers the default starts: no more than the processors left idle
// beside the walk (allowed, less the walk's own, less the runnable threads
// of other work), than 7, nor
// than half the directories the walk has opened so far (a small tree gives
// few readers work); 0 where readers would only take turns with other work.
int DefaultReaders(int allowed, int runnableOthers, uint32_t openedDirectories);

// Threads runnable on the machine right now beside the caller's, from the
// kernel's count; 0 when it cannot be had.
int RunnableOthers();

// The nanoseconds the calling thread has waited for a processor while
// runnable, from the kernel's scheduler figures; -1 when they cannot be had.
int64_t RunQueueWaitNanos();

// Whether a thread that waited waitedNanos for a processor over ranMicros
// of wall time shares busy processors: it then waited a fifth of the time
// or more, and readers beside it would only take turns.
bool WaitedForProcessors(int64_t waitedNanos, int64_t ranMicros);

struct ReadDirectory;

// A directory on the walk's path (the walk's own chain of them, innermost
// first), by which a loop is told.
struct DirectoryIdentity {
  dev_t device;
  ino_t inode;
  const DirectoryIdentity *parent;
};

// One entry of a directory read whole, in reading order, "." and ".." and
// entries of no kind left out.
struct ReadEntry {
  EntryKind kind;
  bool byPath;          // a directory to open by its full path (a link)
  uint32_t hash;        // of id
  char *name;           // headers and directories opened by path
  FileEntry *file;      // data files: the whole entry (id, full path,
                        // refCount 1), which the registry takes over
  ReadDirectory *sub;   // other directories: the slot to enter
};

enum class SlotState { kWaiting, kTaken, kRead, kFailed, kLoop };

// A directory to read whole, at path (joined as hostlayer_CombinePath
// joins).
struct ReadDirectory {
  const char *path;
  const ReadDirectory *parent;     // the slot above; null at a root
  const DirectoryIdentity *above;  // a root's: the walk's path down to it
  ReadDirectory *nextWaiting;   // below it on the readers' stack
  ReadDirectory *prevWaiting;   // above it
  SlotState state;              // changed under the readers' lock
  bool byReader;                // read on a reader thread (for tests)
  bool abandoned;               // the walk read it itself instead
  bool identified;              // device and inode could be had
  bool closeFailed;
  dev_t device;
  ino_t inode;
  void *block;  // the entries, their names and the subdirectories' slots
  ReadEntry *entries;
  uint32_t count;
};

// Frees what the walk did not take of a slot read whole (entries, the slots
// below it) and its block. No reader may be reading below it.
void FreeReadDirectory(void *heap, ReadDirectory *directory);

struct Readers;

// Growing room for the entries of the directory being read; one for each
// thread that reads.
struct ReadRoom {
  ReadEntry *entries;
  uint32_t entryCapacity;
  char *text;
  uint32_t textCapacity;
};

// The slots and readers of one walk. adding: the walk registers (full paths
// are made) rather than unregisters. Nothing starts until the walk has
// taken startAfter directories and run for startAfterMicros: a small tree,
// or one the walk reads in less time than the threads take to start, is
// walked alone.
class DirectoryPrefetch {
 public:
  // threads: as ScanThreadsFromEnvironment gives (0 for the default).
  DirectoryPrefetch(void *heap, int threads, uint32_t startAfter, uint32_t startAfterMicros,
                    bool adding);
  ~DirectoryPrefetch();
  DirectoryPrefetch(const DirectoryPrefetch &) = delete;
  DirectoryPrefetch &operator=(const DirectoryPrefetch &) = delete;

  // Makes root the rest of the directory open in *open, whose entries the
  // walk has taken up to here, read whole (state kRead; its subdirectories
  // waiting for the readers); false when memory ran out (state kFailed,
  // the rest of the directory consumed).
  bool ReadRest(ReadDirectory *root, DirectoryReader *open);
  // The walk wants slot, one below a root: returns it once it is read,
  // failed or a loop, having read it on the walk's thread if no reader took
  // it; or own, read on the walk's thread, when the reader of slot has not
  // finished within a millisecond (other work holds it off its processor),
  // and slot is then given up (Settle before slot's block is freed).
  ReadDirectory *Take(ReadDirectory *slot, ReadDirectory *own);
  // Waits until the reader of a slot Take gave up has finished with it.
  void Settle(ReadDirectory *slot);
  // Whether readers are running: the walk then reads the rest of each
  // directory it is in as a root.
  bool running() const { return readers_ != nullptr; }
  // The walk reads the open directory of reader, and is done with it: how
  // far it is through the first few tells how much of the tree is left.
  void Enter(const DirectoryReader *reader) {
    if (depth_ < kProgressDepth) chain_[depth_] = reader;
    ++depth_;
  }
  void Leave() { --depth_; }
  // The walk opened a directory. Starts the readers once it has opened
  // enough and run long enough, and what is left of the tree, as far as the
  // walk's place tells, would take it long enough again; when their memory or no thread can be had, the
  // walk goes on alone. They are tried once.
  void Opened();
  // Joins every reader and frees their memory. True when readers were
  // running, whose descriptors are now free again; they do not start again.
  bool Stop();
  // The readers that started in this walk (for tests).
  int started() const { return started_; }
  // Directories the walk took from the readers (for tests).
  uint32_t delivered() const { return delivered_; }

  // For the readers.
  void ReaderLoop(ReadRoom *room, EntryBlocks *blocks);

 private:
  void Start();
  void Read(ReadDirectory *slot, ReadRoom *room, EntryBlocks *blocks);
  void Publish(ReadDirectory *slot, SlotState state);
  void Unlink(ReadDirectory *slot);

  bool WorthStarting(int64_t ran) const;

  static constexpr uint32_t kProgressDepth = 8;
  void *heap_;
  int threads_;
  uint32_t startAfter_;
  uint32_t startAfterMicros_;
  bool adding_;
  int64_t began_ = 0;  // the walk's start, in microseconds of CLOCK_MONOTONIC
  int64_t waitedFrom_ = 0;     // when the run-queue wait was first taken
  int64_t waitedBefore_ = -1;  // the walk's thread's run-queue wait then
  bool tried_ = false;
  bool stopped_ = false;
  uint32_t opened_ = 0;
  uint32_t depth_ = 0;
  const DirectoryReader *chain_[kProgressDepth];
  int started_ = 0;
  uint32_t delivered_ = 0;
  ReadRoom room_ = {nullptr, 0, nullptr, 0};  // the walk's own
  EntryBlocks blocks_;
  pthread_mutex_t lock_;
  pthread_cond_t work_;      // readers wait here
  pthread_cond_t readDone_;  // the walk waits here
  ReadDirectory *top_ = nullptr;  // of the waiting slots
  int idleReaders_ = 0;
  const ReadDirectory *walkWaitsFor_ = nullptr;
  Readers *readers_ = nullptr;
};

}  // namespace hostlayer

#endif  // HOSTLAYER_FILE_DIR_PREFETCH_H_
