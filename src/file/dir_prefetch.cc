// Reader threads over a tree: a shared stack of directories to read, taken
// from the top so that the readers go depth first in directory order, the
// order in which the walk will want each directory, and a few hand-over
// blocks for the directories read whole that the walk has not taken yet.
#include "file/dir_prefetch.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "hostlayer.h"

namespace hostlayer {

namespace {

constexpr uint32_t kStackBytes = 1u << 20;    // directories waiting for a reader
constexpr uint32_t kStagedBytes = 16u << 10;  // one reader's found subdirectories
constexpr uint32_t kEntryBytes = 32u << 10;   // a reader's own reads, beyond a block
constexpr uint32_t kHandOverBytes = 16u << 10;  // one directory read whole for the walk
constexpr int kBlocksPerReader = 8;
// The readers' frames are small. Their stacks are part of the readers' one
// block: a stack the C library made would stay cached after the join, and
// with it a block of thread data from the heap.
// ThreadSanitizer's own frames need more.
#if defined(__SANITIZE_THREAD__)
constexpr uint32_t kThreadStack = 1u << 20;
#else
constexpr uint32_t kThreadStack = 128u << 10;
#endif
// Descriptors the walk may need beside the readers' one each.
constexpr rlim_t kDescriptorHeadroom = 128;

// Where a directory stands in the walk: the positions of the entries that
// lead to it from the top. Keys compare in the walk's order (depth first,
// each directory in reading order): a directory comes after its ancestors
// and before its later siblings.
struct Key {
  uint32_t depth;
  uint32_t at[kMaxReadAheadDepth];
};

enum class Order { kBefore, kAncestor, kAfter };

// Where key stands against the walk's place: passed by the walk (before),
// on the walk's path (an ancestor of its place, or the place itself), or
// still to come.
Order Compare(const Key &key, const Key &walk) {
  uint32_t common = key.depth < walk.depth ? key.depth : walk.depth;
  for (uint32_t i = 0; i < common; ++i) {
    if (key.at[i] != walk.at[i]) return key.at[i] < walk.at[i] ? Order::kBefore : Order::kAfter;
  }
  return key.depth <= walk.depth ? Order::kAncestor : Order::kAfter;
}

bool SameKey(const Key &a, uint32_t depth, const uint32_t *at) {
  return a.depth == depth && memcmp(a.at, at, depth * sizeof(uint32_t)) == 0;
}

// A directory read whole for the walk, or being read.
enum class BlockState { kFree, kReading, kRead, kUnusable };
struct HandOver {
  BlockState state;
  ReadRecords records;
  Key key;
  char path[PATH_MAX];
  alignas(8) char bytes[kHandOverBytes];
};

// What one reader uses, made before it starts. A directory on the stack is
// its path, a NUL, its key's positions, then the key's depth and the path's
// length in two bytes each, so that the top one is found from the end.
struct Reader {
  Readers *shared;
  uint32_t staged;
  Key key;
  char path[PATH_MAX];
  char stagedPaths[kStagedBytes];
  alignas(8) char entries[kEntryBytes];
};

}  // namespace

// Wake-ups are few and aimed: a reader sleeps until there is work for it
// (directories to read, or a batch of blocks given back), the walk only
// while a reader reads the directory it wants.
struct Readers {
  pthread_mutex_t lock;
  pthread_cond_t work;      // readers wait here
  pthread_cond_t readDone;  // the walk waits here
  bool finished;  // stopped, or every directory read
  int busy;       // readers reading a directory
  int started;
  int blocks;
  int freeBlocks;
  int waitingForWork;
  int waitingForBlock;
  bool walkWaits;
  uint32_t used;
  Key walk;  // where the walk is
  pthread_t threads[kMaxScanThreads];
  HandOver *handOver;  // `blocks` of them, after the readers
  char *stacks;        // kThreadStack bytes for each reader, after those
  char stack[kStackBytes];
  Reader reader[1];  // as many as were asked for
};

namespace {

uint32_t RecordSize(size_t length, uint32_t depth) { return static_cast<uint32_t>(length) + 5 + 4 * depth; }

// Adds the directory at path (length bytes) with key as a record at *used
// of a region of capacity bytes; false when it does not fit.
bool AddRecord(char *region, uint32_t *used, uint32_t capacity, const char *path, size_t length,
               const Key &key) {
  uint32_t size = RecordSize(length, key.depth);
  if (length > UINT16_MAX || *used + size > capacity) return false;
  char *at = region + *used;
  memcpy(at, path, length);
  at[length] = '\0';
  memcpy(at + length + 1, key.at, 4 * key.depth);
  uint16_t depth = static_cast<uint16_t>(key.depth), stored = static_cast<uint16_t>(length);
  memcpy(region + *used + size - 4, &depth, 2);
  memcpy(region + *used + size - 2, &stored, 2);
  *used += size;
  return true;
}

// The size of the top record of a region.
uint32_t TopRecord(const char *region, uint32_t used, uint16_t *depth) {
  uint16_t length;
  memcpy(depth, region + used - 4, 2);
  memcpy(&length, region + used - 2, 2);
  return RecordSize(length, *depth);
}

// The key of the record that ends at end of a region.
void KeyBelow(const char *region, uint32_t end, Key *key) {
  uint16_t depth;
  TopRecord(region, end, &depth);
  key->depth = depth;
  memcpy(key->at, region + end - 4 - 4 * depth, 4 * depth);
}

// Takes the top record off a region, its path into path (its key is read
// with KeyBelow).
void PopPath(const char *region, uint32_t *used, char *path) {
  uint16_t depth;
  uint32_t size = TopRecord(region, *used, &depth);
  *used -= size;
  memcpy(path, region + *used, size - 4 - 4 * depth);
}

// Moves a reader's found subdirectories onto the stack in the walk's order:
// above every directory that comes after them, the first found on top, so
// that the readers take directories in the order the walk will want them
// however their reads finish. Expects the lock held; directories that find
// no room are not read ahead (the walk reads them itself).
void FlushStaged(Readers *shared, Reader *reader) {
  uint32_t size = reader->staged;
  reader->staged = 0;
  if (size == 0 || shared->used + size > kStackBytes) return;
  // The found ones are the subdirectories of one directory in reading
  // order: nothing on the stack comes between them.
  Key last, below;
  KeyBelow(reader->stagedPaths, size, &last);
  uint32_t at = shared->used;
  while (at > 0) {
    KeyBelow(shared->stack, at, &below);
    if (Compare(below, last) == Order::kAfter) break;
    uint16_t depth;
    at -= TopRecord(shared->stack, at, &depth);
  }
  memmove(shared->stack + at + size, shared->stack + at, shared->used - at);
  shared->used += size;
  // Reversed: the last found lowest.
  char *to = shared->stack + at;
  for (uint32_t from = size; from > 0;) {
    uint16_t depth;
    uint32_t record = TopRecord(reader->stagedPaths, from, &depth);
    from -= record;
    memcpy(to, reader->stagedPaths + from, record);
    to += record;
  }
  if (shared->waitingForWork > 0) pthread_cond_broadcast(&shared->work);
}

// Wait on work, counted in *waiting.
void WaitForWork(Readers *shared, int *waiting) {
  ++*waiting;
  pthread_cond_wait(&shared->work, &shared->lock);
  --*waiting;
}

HandOver *FreeBlock(Readers *shared) {
  for (int i = 0; i < shared->blocks; ++i) {
    if (shared->handOver[i].state == BlockState::kFree) return &shared->handOver[i];
  }
  return nullptr;
}

// Takes the next directory to read into reader->path and reader->key, with
// the block to read it into for the walk (null: read only for its
// subdirectories, the walk having reached it first). Directories the walk
// has passed are dropped. False when the readers are to end: stopped, or no
// directory is left and no reader can find more.
bool Take(Readers *shared, Reader *reader, HandOver **block) {
  pthread_mutex_lock(&shared->lock);
  bool took = false;
  while (!shared->finished) {
    if (shared->used == 0) {
      if (shared->busy == 0) {
        shared->finished = true;
        pthread_cond_broadcast(&shared->work);
        break;
      }
      WaitForWork(shared, &shared->waitingForWork);
      continue;
    }
    KeyBelow(shared->stack, shared->used, &reader->key);
    Order order = Compare(reader->key, shared->walk);
    *block = nullptr;
    if (order == Order::kAfter) {
      *block = FreeBlock(shared);
      if (*block == nullptr) {  // every block waits for the walk
        WaitForWork(shared, &shared->waitingForBlock);
        continue;
      }
    }
    PopPath(shared->stack, &shared->used, reader->path);
    if (order == Order::kBefore) continue;
    if (*block != nullptr) {
      --shared->freeBlocks;
      (*block)->state = BlockState::kReading;
      (*block)->key = reader->key;
      memcpy((*block)->path, reader->path, strlen(reader->path) + 1);
    }
    ++shared->busy;
    took = true;
    break;
  }
  pthread_mutex_unlock(&shared->lock);
  return took;
}

// Notes the subdirectory name, at position index of reader->path (whose
// length is dirLength), for reading, handing the found ones over when the
// reader's region is full.
void Found(Reader *reader, size_t dirLength, const char *name, uint32_t index) {
  if (reader->key.depth >= kMaxReadAheadDepth) return;
  size_t nameLength = strlen(name);
  char *path = reader->path;
  size_t at = dirLength + (NeedsSeparator(path, dirLength) ? 1 : 0);
  if (at + nameLength >= PATH_MAX) return;  // the walk does not enter it either
  path[dirLength] = '/';
  memcpy(path + at, name, nameLength + 1);
  size_t length = at + nameLength;
  Key &key = reader->key;
  key.at[key.depth++] = index;
  if (!AddRecord(reader->stagedPaths, &reader->staged, kStagedBytes, path, length, key)) {
    pthread_mutex_lock(&reader->shared->lock);
    FlushStaged(reader->shared, reader);
    pthread_mutex_unlock(&reader->shared->lock);
    AddRecord(reader->stagedPaths, &reader->staged, kStagedBytes, path, length, key);
  }
  --key.depth;
  path[dirLength] = '\0';
}

// Goes through records just read, from *index on: asks for the type of each
// entry the directory does not give it for (as the walk would, and writes it
// into the record), and notes each subdirectory. Links are the walk's own to
// follow.
void Sort(Reader *reader, int dir, size_t dirLength, char *bytes, ssize_t got, uint32_t *index,
          bool *sawDirectory) {
  for (ssize_t at = 0; at < got; ++*index) {
    auto *entry = reinterpret_cast<struct dirent64 *>(bytes + at);
    at += entry->d_reclen;
    const char *name = entry->d_name;
    if (IsDotOrDotDot(name)) continue;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat info;
      if (fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
        entry->d_type = EntryTypeOf(info.st_mode);
      }
    }
    if (entry->d_type != DT_DIR) continue;
    *sawDirectory = true;
    Found(reader, dirLength, name, *index);
  }
}

// Reads the directory at reader->path whole, noting its subdirectories, into
// block when there is one. True when the block is fit to hand over: the
// whole directory went into it without an error. A directory that cannot be
// opened is left to the walk.
bool ReadAhead(Reader *reader, HandOver *block) {
  bool usable = false;
  int dir = open(reader->path, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (dir < 0) return false;
  size_t dirLength = strlen(reader->path);
  uint32_t index = 0, used = 0;
  bool sawDirectory = false;
  if (block != nullptr) {
    struct stat info;
    block->records.identified = fstat(dir, &info) == 0;
    block->records.device = block->records.identified ? info.st_dev : 0;
    block->records.inode = block->records.identified ? info.st_ino : 0;
    for (;;) {
      ssize_t got = getdents64(dir, block->bytes + used, kHandOverBytes - used);
      if (got == 0) usable = true;
      if (got <= 0) break;
      Sort(reader, dir, dirLength, block->bytes + used, got, &index, &sawDirectory);
      used += static_cast<uint32_t>(got);
    }
    // A block too small for the next record ends it; the rest is read below.
  }
  if (!usable) {
    for (;;) {
      ssize_t got = getdents64(dir, reader->entries, sizeof reader->entries);
      if (got <= 0) break;
      Sort(reader, dir, dirLength, reader->entries, got, &index, &sawDirectory);
    }
  }
  if (block == nullptr) {
    close(dir);
    return false;
  }
  block->records.size = used;
  block->records.searchable = -1;
  if (sawDirectory) block->records.searchable = faccessat(dir, ".", X_OK, AT_EACCESS) == 0 ? 1 : 0;
  return close(dir) == 0 && usable;
}

// Gives a block back; readers waiting for blocks (they wait only when none
// is free) are woken once a quarter of them is free again, not for each.
// Expects the lock held.
void GiveBack(Readers *shared, HandOver *block) {
  block->state = BlockState::kFree;
  ++shared->freeBlocks;
  if (shared->waitingForBlock > 0 && shared->freeBlocks == (shared->blocks + 3) / 4) {
    pthread_cond_broadcast(&shared->work);
  }
}

void *ReaderMain(void *argument) {
  auto *reader = static_cast<Reader *>(argument);
  Readers *shared = reader->shared;
  HandOver *block = nullptr;
  while (Take(shared, reader, &block)) {
    bool usable = ReadAhead(reader, block);
    pthread_mutex_lock(&shared->lock);
    // A block the walk has passed meanwhile is given back at once; one the
    // walk is at now, it may be waiting for.
    if (block != nullptr) {
      block->state = usable ? BlockState::kRead : BlockState::kUnusable;
      Order order = Compare(block->key, shared->walk);
      if (order == Order::kBefore ||
          (order == Order::kAncestor && block->key.depth < shared->walk.depth)) {
        GiveBack(shared, block);
      } else if (shared->walkWaits) {
        pthread_cond_signal(&shared->readDone);
      }
    }
    FlushStaged(shared, reader);
    --shared->busy;
    pthread_mutex_unlock(&shared->lock);
  }
  return nullptr;
}

// Readers each hold a descriptor while they read: none start where the
// limit leaves the walk little room.
bool DescriptorsToSpare(int readers) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  return limit.rlim_cur == RLIM_INFINITY ||
         limit.rlim_cur >= kDescriptorHeadroom + static_cast<rlim_t>(readers);
}

// Starts `readers` threads over shared; the number that started.
int StartThreads(Readers *shared, int readers) {
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);  // the threads inherit the mask
  int started = 0;
  for (; started < readers; ++started) {
    Reader *reader = &shared->reader[started];
    reader->shared = shared;
    reader->staged = 0;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) break;
    bool made = pthread_attr_setstack(&attributes, shared->stacks + kThreadStack * started,
                                      kThreadStack) == 0 &&
                pthread_create(&shared->threads[started], &attributes, ReaderMain, reader) == 0;
    pthread_attr_destroy(&attributes);
    if (!made) break;  // a limit, a sandbox or no memory: the walk does the rest alone
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  return started;
}

size_t Aligned(size_t size) { return (size + 63) & ~static_cast<size_t>(63); }

}  // namespace

int ScanThreadsFromEnvironment() {
  const char *text = getenv("HOSTLAYER_SCAN_THREADS");
  if (text == nullptr || *text < '0' || *text > '9') return 0;
  char *end = nullptr;
  errno = 0;
  long value = strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < 1 || value > kMaxScanThreads) return 0;
  return static_cast<int>(value);
}

int DefaultScanThreads() {
  cpu_set_t allowed;
  int processors = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
  return processors < 8 ? (processors < 1 ? 1 : processors) : 8;
}

namespace {

int64_t MicrosNow() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

}  // namespace

DirectoryPrefetch::DirectoryPrefetch(void *heap, const char *top, int threads,
                                     uint32_t startAfter, uint32_t startAfterMicros)
    : heap_(heap),
      top_(top),
      threads_(threads),
      startAfter_(startAfter),
      startAfterMicros_(startAfterMicros) {
  if (threads_ != 1 && startAfterMicros_ > 0) began_ = MicrosNow();
}

void DirectoryPrefetch::Opened() {
  ++opened_;
  if (tried_ || threads_ == 1 || opened_ < startAfter_) return;
  if (startAfterMicros_ > 0 && MicrosNow() - began_ < startAfterMicros_) return;
  tried_ = true;
  Start();
}

void DirectoryPrefetch::Enter(uint32_t index) {
  if (depth_ < kMaxReadAheadDepth) key_[depth_] = index;
  ++depth_;
}

void DirectoryPrefetch::Leave() { --depth_; }

bool DirectoryPrefetch::Deliver(const char *path, char *bytes, uint32_t capacity,
                                ReadRecords *out) {
  Readers *shared = readers_;
  if (shared == nullptr || depth_ > kMaxReadAheadDepth) return false;
  bool delivered = false;
  pthread_mutex_lock(&shared->lock);
  shared->walk.depth = depth_;
  memcpy(shared->walk.at, key_, depth_ * sizeof(uint32_t));
  for (int i = 0; i < shared->blocks; ++i) {
    HandOver &block = shared->handOver[i];
    if (block.state == BlockState::kFree) continue;
    if (SameKey(block.key, depth_, key_)) {
      shared->walkWaits = true;
      while (block.state == BlockState::kReading) {
        pthread_cond_wait(&shared->readDone, &shared->lock);
      }
      shared->walkWaits = false;
      if (block.state == BlockState::kRead && block.records.size <= capacity &&
          strcmp(block.path, path) == 0) {
        memcpy(bytes, block.bytes, block.records.size);
        *out = block.records;
        delivered = true;
      }
      if (block.state != BlockState::kFree) GiveBack(shared, &block);
    } else if (block.state != BlockState::kReading &&
               Compare(block.key, shared->walk) != Order::kAfter) {
      GiveBack(shared, &block);  // passed: the walk read it itself
    }
  }
  pthread_mutex_unlock(&shared->lock);
  if (delivered) ++delivered_;
  return delivered;
}

void DirectoryPrefetch::Start() {
  int readers = (threads_ > 0 ? threads_ : DefaultScanThreads()) - 1;
  size_t topLength = strlen(top_);
  if (readers < 1 || topLength >= PATH_MAX || depth_ > kMaxReadAheadDepth ||
      !DescriptorsToSpare(readers)) {
    return;
  }
  int blocks = readers * kBlocksPerReader;
  size_t handOverAt = Aligned(sizeof(Readers) + sizeof(Reader) * static_cast<size_t>(readers - 1));
  size_t stacksAt = Aligned(handOverAt + sizeof(HandOver) * static_cast<size_t>(blocks));
  size_t size = stacksAt + static_cast<size_t>(kThreadStack) * static_cast<size_t>(readers);
  auto *shared = static_cast<Readers *>(hostlayer_heap_Malloc(heap_, static_cast<uint32_t>(size)));
  if (shared == nullptr) return;  // the walk goes on alone
  shared->handOver = reinterpret_cast<HandOver *>(reinterpret_cast<char *>(shared) + handOverAt);
  shared->stacks = reinterpret_cast<char *>(shared) + stacksAt;
  shared->blocks = blocks;
  for (int i = 0; i < blocks; ++i) shared->handOver[i].state = BlockState::kFree;
  shared->lock = PTHREAD_MUTEX_INITIALIZER;
  shared->work = PTHREAD_COND_INITIALIZER;
  shared->readDone = PTHREAD_COND_INITIALIZER;
  shared->freeBlocks = blocks;
  shared->waitingForWork = shared->waitingForBlock = 0;
  shared->walkWaits = false;
  shared->finished = false;
  shared->busy = 0;
  shared->used = 0;
  shared->walk.depth = depth_;
  memcpy(shared->walk.at, key_, depth_ * sizeof(uint32_t));
  Key top;
  top.depth = 0;
  AddRecord(shared->stack, &shared->used, kStackBytes, top_, topLength, top);
  shared->started = StartThreads(shared, readers);
  if (shared->started == 0) {
    hostlayer_heap_Free(heap_, shared);
    return;
  }
  started_ = shared->started;
  readers_ = shared;
}

bool DirectoryPrefetch::Stop() {
  Readers *shared = readers_;
  if (shared == nullptr) return false;
  pthread_mutex_lock(&shared->lock);
  shared->finished = true;
  pthread_cond_broadcast(&shared->work);
  pthread_mutex_unlock(&shared->lock);
  for (int i = 0; i < shared->started; ++i) pthread_join(shared->threads[i], nullptr);
  pthread_cond_destroy(&shared->work);
  pthread_cond_destroy(&shared->readDone);
  pthread_mutex_destroy(&shared->lock);
  hostlayer_heap_Free(heap_, shared);
  readers_ = nullptr;
  return true;
}

}  // namespace hostlayer
