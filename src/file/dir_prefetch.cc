// Reader threads over a tree: a stack of slots waiting to be read, taken
// from the top so that the readers go depth first in directory order, the
// order in which the walk will want each directory.
#include "file/dir_prefetch.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include "core/monotonic_clock.h"
#include "registry/file_list.h"
#include "registry/id_index.h"
#include "hostlayer.h"

namespace hostlayer {

namespace {

// The readers' frames are small. The
// stacks are part of the readers' one block (a stack the C library made
// would stay cached after the join, and with it a block of thread data from
// the heap), each above a page that faults when a frame overruns it.
#if defined(__SANITIZE_THREAD__)
constexpr uint32_t kThreadStack = 1u << 20;  // ThreadSanitizer asks for 900 KiB
#else
constexpr uint32_t kThreadStack = 256u << 10;
#endif
constexpr uint32_t kGuard = 4096;
// Descriptors the walk may need beside the readers' one each.
constexpr rlim_t kDescriptorHeadroom = 128;
constexpr int kMostDefaultReaders = 7;
// Starting, waking and joining readers costs about a millisecond on a busy
// machine: what is left must take the walk alone a few times that.
constexpr double kStartWhenLeftMicros = 4000;
constexpr int64_t kWaitWindowMicros = 500;

}  // namespace

struct Reader {
  DirectoryPrefetch *owner;
  ReadRoom room;
  EntryBlocks blocks;
};

struct Readers {
  int started;
  pthread_t threads[kMaxScanThreads];
  char *stacks;  // page-aligned, kGuard + kThreadStack bytes each
  Reader reader[kMaxScanThreads];
};

namespace {

// Whether the directory is one of the slots above, or on the walk's path
// above their root.
bool OnSlotPath(const ReadDirectory *slot, dev_t device, ino_t inode) {
  const DirectoryIdentity *above = nullptr;
  for (; slot != nullptr; slot = slot->parent) {
    if (slot->identified && slot->device == device && slot->inode == inode) return true;
    above = slot->above;
  }
  for (; above != nullptr; above = above->parent) {
    if (above->device == device && above->inode == inode) return true;
  }
  return false;
}

bool Grow(void *heap, void **bytes, uint32_t *capacity, uint64_t needed, uint32_t unit) {
  if (needed <= *capacity) return true;
  uint64_t grown = *capacity == 0 ? 64 : static_cast<uint64_t>(*capacity) * 2;
  while (grown < needed) grown *= 2;
  if (grown * unit > UINT32_MAX) return false;
  void *moved = hostlayer_heap_Realloc(heap, *bytes, static_cast<uint32_t>(grown * unit));
  if (moved == nullptr) return false;
  *bytes = moved;
  *capacity = static_cast<uint32_t>(grown);
  return true;
}

// Copies text into the room's text; its offset, or UINT32_MAX without room.
uint32_t AddText(void *heap, ReadRoom *room, uint32_t *used, const char *a, size_t aLength,
                 bool separator, const char *b) {
  size_t bLength = b != nullptr ? strlen(b) : 0;
  uint64_t size = aLength + (separator ? 1 : 0) + bLength + 1;
  if (!Grow(heap, reinterpret_cast<void **>(&room->text), &room->textCapacity, *used + size, 1)) {
    return UINT32_MAX;
  }
  char *at = room->text + *used;
  memcpy(at, a, aLength);
  if (separator) at[aLength] = '/';
  if (b != nullptr) memcpy(at + aLength + (separator ? 1 : 0), b, bLength);
  at[size - 1] = '\0';
  uint32_t offset = *used;
  *used += static_cast<uint32_t>(size);
  return offset;
}

void FreeEntries(void *heap, ReadEntry *entries, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    if (entries[i].file != nullptr) FreeChain(heap, entries[i].file);
  }
}

// A data file's entry as the registry links it: both strings and refCount
// 1; null when memory ran out (nothing is then kept). A removal needs the
// path too: it picks the file's own entry.
FileEntry *MakeFile(void *heap, const char *dirPath, const char *name, uint32_t *hash) {
  char *id = hostlayer_CopyToChar(heap, name);
  if (id == nullptr) return nullptr;
  hostlayer_data_BuildBrokerIdFromFilename(id, id);
  *hash = HashId(id, strlen(id));
  char *fullPath = hostlayer_CombinePath(heap, dirPath, name);
  auto *file = fullPath == nullptr
                   ? nullptr
                   : static_cast<FileEntry *>(hostlayer_heap_Calloc(heap, 1, sizeof(FileEntry)));
  if (file == nullptr) {
    hostlayer_heap_Free(heap, fullPath);
    hostlayer_heap_Free(heap, id);
    return nullptr;
  }
  file->brokerId = id;
  file->fullPath = fullPath;
  file->refCount = 1;
  return file;
}

// The entries of the open directory at slot->path, sorted and made; false
// when memory ran out (nothing is then kept).
bool ReadEntries(void *heap, bool adding, ReadDirectory *slot, DirectoryReader *reader,
                 ReadRoom *room) {
  uint32_t count = 0, text = 0, subs = 0;
  size_t pathLength = strlen(slot->path);
  bool separator = NeedsSeparator(slot->path, pathLength);
  bool made = true;
  for (;;) {
    const char *name = nullptr;
    EntryKind kind = ENTRY_OTHER;
    bool byPath = false;
    ResultCode rc = NextEntry(reader, heap, slot->path, &name, &kind, &byPath);
    if (rc == RC_NOT_FOUND) break;
    if (rc != RC_OK) {
      made = false;
      break;
    }
    if (kind == ENTRY_OTHER || (kind == ENTRY_HEADER && !adding)) continue;
    if (!Grow(heap, reinterpret_cast<void **>(&room->entries), &room->entryCapacity, count + 1ull,
              sizeof(ReadEntry))) {
      made = false;
      break;
    }
    ReadEntry entry = {kind, byPath, 0, nullptr, nullptr, nullptr};
    uint32_t offset = 0;
    if (kind == ENTRY_DATA) {
      entry.file = MakeFile(heap, slot->path, name, &entry.hash);
      if (entry.file == nullptr) {
        made = false;
        break;
      }
    } else {
      // A directory entered by its slot keeps its full path, one opened by
      // path its name.
      bool sub = kind == ENTRY_DIRECTORY && !byPath;
      offset = sub ? AddText(heap, room, &text, slot->path, pathLength, separator, name)
                   : AddText(heap, room, &text, name, strlen(name), false, nullptr);
      if (offset == UINT32_MAX) {
        made = false;
        break;
      }
      if (sub) ++subs;
    }
    entry.name = reinterpret_cast<char *>(static_cast<uintptr_t>(offset));
    room->entries[count++] = entry;
  }
  uint64_t size = static_cast<uint64_t>(count) * sizeof(ReadEntry) +
                  static_cast<uint64_t>(subs) * sizeof(ReadDirectory) + text;
  slot->block = nullptr;
  slot->entries = nullptr;
  slot->count = 0;
  if (made && count == 0) return true;
  void *block = made && size <= UINT32_MAX ? hostlayer_heap_Malloc(heap, static_cast<uint32_t>(size))
                                           : nullptr;
  if (block == nullptr) {
    FreeEntries(heap, room->entries, count);
    return false;
  }
  auto *entries = static_cast<ReadEntry *>(block);
  auto *slots = reinterpret_cast<ReadDirectory *>(entries + count);
  char *names = reinterpret_cast<char *>(slots + subs);
  if (text != 0) memcpy(names, room->text, text);
  uint32_t sub = 0;
  for (uint32_t i = 0; i < count; ++i) {
    ReadEntry entry = room->entries[i];
    if (entry.kind == ENTRY_HEADER || entry.kind == ENTRY_DIRECTORY) {
      entry.name = names + reinterpret_cast<uintptr_t>(entry.name);
    } else {
      entry.name = nullptr;
    }
    if (entry.kind == ENTRY_DIRECTORY && !entry.byPath) {
      ReadDirectory *below = &slots[sub++];
      memset(below, 0, sizeof *below);
      below->path = entry.name;
      below->parent = slot;
      below->state = SlotState::kWaiting;
      entry.sub = below;
    }
    entries[i] = entry;
  }
  slot->block = block;
  slot->entries = entries;
  slot->count = count;
  return true;
}

void ReaderSignals(sigset_t *saved) {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, saved);  // the threads inherit the mask
}

void *ReaderMain(void *argument) {
  auto *reader = static_cast<Reader *>(argument);
  reader->owner->ReaderLoop(&reader->room, &reader->blocks);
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

int64_t MicrosNow() { return MonotonicNs() / 1000; }

// A slot's state is written under the lock and read by a waiting walk
// without it.
void SetState(ReadDirectory *slot, SlotState state) {
  __atomic_store(&slot->state, &state, __ATOMIC_RELEASE);
}
SlotState StateOf(const ReadDirectory *slot) {
  SlotState state;
  __atomic_load(&slot->state, &state, __ATOMIC_ACQUIRE);
  return state;
}

constexpr int64_t kSpinMicros = 30;
// A reader that has not read its directory in a millisecond is held off its
// processor: the walk reads the directory itself.
constexpr long kGiveUpMicros = 1000;

void Pause() {
#if defined(__i386__) || defined(__x86_64__)
  __builtin_ia32_pause();
#endif
}

void FreeRoom(void *heap, ReadRoom *room) {
  hostlayer_heap_Free(heap, room->entries);
  hostlayer_heap_Free(heap, room->text);
  *room = ReadRoom{nullptr, 0, nullptr, 0};
}

}  // namespace

void FreeReadDirectory(void *heap, ReadDirectory *directory) {
  if (directory->block == nullptr) return;
  for (uint32_t i = 0; i < directory->count; ++i) {
    ReadEntry &entry = directory->entries[i];
    if (entry.file != nullptr) FreeChain(heap, entry.file);
    if (entry.sub != nullptr) FreeReadDirectory(heap, entry.sub);
  }
  hostlayer_heap_Free(heap, directory->block);
  directory->block = nullptr;
  directory->count = 0;
}

int ScanThreadsFromEnvironment() {
  const char *text = getenv("HOSTLAYER_SCAN_THREADS");
  if (text == nullptr || *text < '0' || *text > '9') return 0;
  char *end = nullptr;
  errno = 0;
  long value = strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < 1 || value > kMaxScanThreads) return 0;
  return static_cast<int>(value);
}

int AllowedProcessors() {
  cpu_set_t allowed;
  int processors = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
  return processors < 1 ? 1 : processors;
}

int DefaultReaders(int allowed, int runnableOthers, uint32_t openedDirectories) {
  int idle = allowed - 1 - (runnableOthers > 0 ? runnableOthers : 0);
  int readers = idle < kMostDefaultReaders ? idle : kMostDefaultReaders;
  uint32_t work = openedDirectories / 2;
  if (work < static_cast<uint32_t>(readers > 0 ? readers : 0)) readers = static_cast<int>(work);
  return readers > 0 ? readers : 0;
}

namespace {

// The field'th (0-based) space-separated field of a small kernel file, or
// null; text holds the file.
const char *FieldOf(const char *path, int field, char *text, size_t size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  ssize_t got = read(fd, text, size - 1);
  close(fd);
  if (got <= 0) return nullptr;
  text[got] = '\0';
  const char *at = text;
  for (int i = 0; i < field && at != nullptr; ++i) {
    at = strchr(at, ' ');
    if (at != nullptr) ++at;
  }
  return at;
}

}  // namespace

int RunnableOthers() {
  // The fourth field of the load figures: runnable/all, the caller included.
  char text[128];
  const char *at = FieldOf("/proc/loadavg", 3, text, sizeof text);
  if (at == nullptr) return 0;
  long runnable = strtol(at, nullptr, 10);
  return runnable > 1 && runnable < INT_MAX ? static_cast<int>(runnable - 1) : 0;
}

int64_t RunQueueWaitNanos() {
  // On the processor, waiting for one, time slices: nanoseconds, a count.
  char text[128];
  const char *at = FieldOf("/proc/thread-self/schedstat", 1, text, sizeof text);
  if (at == nullptr || *at < '0' || *at > '9') return -1;
  return static_cast<int64_t>(strtoll(at, nullptr, 10));
}

bool WaitedForProcessors(int64_t waitedNanos, int64_t ranMicros) {
  return ranMicros > 0 && waitedNanos * 5 >= ranMicros * 1000;
}

DirectoryPrefetch::DirectoryPrefetch(void *heap, int threads, uint32_t startAfter,
                                     uint32_t startAfterMicros, bool adding)
    : heap_(heap),
      threads_(threads),
      startAfter_(startAfter),
      startAfterMicros_(startAfterMicros),
      adding_(adding),
      blocks_{heap, nullptr} {
  pthread_mutex_init(&lock_, nullptr);
  pthread_cond_init(&work_, nullptr);
  pthread_condattr_t monotonic;
  pthread_condattr_init(&monotonic);
  pthread_condattr_setclock(&monotonic, CLOCK_MONOTONIC);
  pthread_cond_init(&readDone_, &monotonic);
  pthread_condattr_destroy(&monotonic);
  if (threads_ != 1 && startAfterMicros_ > 0) began_ = MicrosNow();
}

DirectoryPrefetch::~DirectoryPrefetch() {
  Stop();
  FreeRoom(heap_, &room_);
  FreeEntryBlocks(&blocks_);
  pthread_cond_destroy(&work_);
  pthread_cond_destroy(&readDone_);
  pthread_mutex_destroy(&lock_);
}

void DirectoryPrefetch::Read(ReadDirectory *slot, ReadRoom *room, EntryBlocks *blocks) {
  DirectoryReader reader;
  SlotState state = SlotState::kFailed;
  if (OpenDirectory(slot->path, blocks, &reader) == RC_OK) {
    slot->identified = IdentifyOpenDirectory(reader, &slot->device, &slot->inode);
    if (slot->identified && OnSlotPath(slot->parent, slot->device, slot->inode)) {
      state = SlotState::kLoop;  // read nothing
    } else if (ReadEntries(heap_, adding_, slot, &reader, room)) {
      state = SlotState::kRead;
    }
    slot->closeFailed = CloseDirectory(&reader) != RC_OK;
  }
  Publish(slot, state);
}

void DirectoryPrefetch::Publish(ReadDirectory *slot, SlotState state) {
  pthread_mutex_lock(&lock_);
  if (slot->abandoned) {
    // The walk read the directory itself: nothing of this read is wanted.
    pthread_mutex_unlock(&lock_);
    FreeReadDirectory(heap_, slot);
    pthread_mutex_lock(&lock_);
    state = SlotState::kFailed;
  }
  SetState(slot, state);
  // Once stopped, the stack is left as it stands: what is on it may be
  // freed.
  if (state == SlotState::kRead && !stopped_ && !slot->abandoned) {
    // The first subdirectory on top.
    for (uint32_t i = slot->count; i > 0; --i) {
      ReadDirectory *below = slot->entries[i - 1].sub;
      if (below == nullptr) continue;
      below->nextWaiting = top_;
      below->prevWaiting = nullptr;
      if (top_ != nullptr) top_->prevWaiting = below;
      top_ = below;
    }
    if (idleReaders_ > 0) pthread_cond_broadcast(&work_);
  }
  if (walkWaitsFor_ == slot) pthread_cond_signal(&readDone_);
  pthread_mutex_unlock(&lock_);
}

bool DirectoryPrefetch::ReadRest(ReadDirectory *slot, DirectoryReader *open) {
  bool read = ReadEntries(heap_, adding_, slot, open, &room_);
  Publish(slot, read ? SlotState::kRead : SlotState::kFailed);
  return read;
}

ReadDirectory *DirectoryPrefetch::Take(ReadDirectory *slot, ReadDirectory *own) {
  pthread_mutex_lock(&lock_);
  if (slot->state == SlotState::kWaiting) {
    if (!stopped_) Unlink(slot);
    SetState(slot, SlotState::kTaken);
    pthread_mutex_unlock(&lock_);
    Read(slot, &room_, &blocks_);
    return slot;
  }
  pthread_mutex_unlock(&lock_);
  // A directory a reader is reading is mostly read within microseconds:
  // waiting for it a little costs less than sleeping and being woken.
  int64_t from = MicrosNow();
  for (uint32_t spin = 1; StateOf(slot) == SlotState::kTaken; ++spin) {
    Pause();
    if (spin % 64 == 0 && MicrosNow() - from > kSpinMicros) break;
  }
  // The condition variable waits by the same monotonic clock.
  int64_t giveUpNs = MonotonicNs() + static_cast<int64_t>(kGiveUpMicros) * 1000;
  struct timespec until;
  until.tv_sec = static_cast<time_t>(giveUpNs / 1000000000);
  until.tv_nsec = static_cast<long>(giveUpNs % 1000000000);
  pthread_mutex_lock(&lock_);
  walkWaitsFor_ = slot;
  while (slot->state == SlotState::kTaken &&
         pthread_cond_timedwait(&readDone_, &lock_, &until) != ETIMEDOUT) {
  }
  walkWaitsFor_ = nullptr;
  bool givenUp = slot->state == SlotState::kTaken;
  if (givenUp) slot->abandoned = true;
  pthread_mutex_unlock(&lock_);
  if (!givenUp) {
    if (slot->byReader) ++delivered_;
    return slot;
  }
  memset(own, 0, sizeof *own);
  own->path = slot->path;
  own->parent = slot->parent;
  own->above = slot->above;
  own->state = SlotState::kTaken;
  Read(own, &room_, &blocks_);
  return own;
}

void DirectoryPrefetch::Settle(ReadDirectory *slot) {
  pthread_mutex_lock(&lock_);
  walkWaitsFor_ = slot;
  while (slot->state == SlotState::kTaken) pthread_cond_wait(&readDone_, &lock_);
  walkWaitsFor_ = nullptr;
  pthread_mutex_unlock(&lock_);
}

void DirectoryPrefetch::Unlink(ReadDirectory *slot) {
  if (slot->prevWaiting != nullptr) {
    slot->prevWaiting->nextWaiting = slot->nextWaiting;
  } else {
    top_ = slot->nextWaiting;
  }
  if (slot->nextWaiting != nullptr) slot->nextWaiting->prevWaiting = slot->prevWaiting;
}

void DirectoryPrefetch::ReaderLoop(ReadRoom *room, EntryBlocks *blocks) {
  pthread_mutex_lock(&lock_);
  while (!stopped_) {
    ReadDirectory *slot = top_;
    if (slot == nullptr) {
      ++idleReaders_;
      pthread_cond_wait(&work_, &lock_);
      --idleReaders_;
      continue;
    }
    Unlink(slot);
    SetState(slot, SlotState::kTaken);
    slot->byReader = true;
    pthread_mutex_unlock(&lock_);
    Read(slot, room, blocks);
    pthread_mutex_lock(&lock_);
  }
  pthread_mutex_unlock(&lock_);
  FreeRoom(heap_, room);
  FreeEntryBlocks(blocks);
}

// The share of the tree walked, from the walk's place in the directories it
// is in (each level's share split among that level's records), projects
// what is left from the time taken so far; a place that tells nothing
// (a directory of more than one read at the top) starts the readers.
bool DirectoryPrefetch::WorthStarting(int64_t ran) const {
  double done = 0, scale = 1;
  for (uint32_t i = 0; i < depth_ && i < kProgressDepth; ++i) {
    double before = 0, current = 0;
    if (!Progress(*chain_[i], &before, &current)) break;
    done += scale * before;
    scale *= current;
  }
  if (done <= 0 || done >= 1) return done <= 0;
  return static_cast<double>(ran) * (1 - done) / done >= kStartWhenLeftMicros;
}

void DirectoryPrefetch::Opened() {
  ++opened_;
  if (tried_ || threads_ == 1 || opened_ < startAfter_) return;
  if (startAfterMicros_ > 0) {
    int64_t now = MicrosNow(), ran = now - began_;
    if (ran < startAfterMicros_) return;
    // The default first measures, over a while of the walk's own, how long
    // the walk waits for a processor: a tree walked before then pays
    // nothing for the question.
    if (threads_ == 0 && waitedFrom_ == 0) {
      waitedFrom_ = now;
      waitedBefore_ = RunQueueWaitNanos();
      return;
    }
    if (threads_ == 0 && now - waitedFrom_ < kWaitWindowMicros) return;
    if (!WorthStarting(ran)) return;  // asked again at the next directory
  }
  tried_ = true;
  Start();
}

void DirectoryPrefetch::Start() {
  // The default takes no readers for a walk that has had to wait for a
  // processor: the count of runnable threads is one moment's, the wait the
  // whole walk's.
  if (threads_ == 0 && waitedBefore_ >= 0) {
    int64_t waited = RunQueueWaitNanos();
    if (waited >= 0 && WaitedForProcessors(waited - waitedBefore_, MicrosNow() - waitedFrom_)) {
      return;
    }
  }
  int readers = threads_ > 0 ? threads_ - 1
                             : DefaultReaders(AllowedProcessors(), RunnableOthers(), opened_);
  if (readers < 1 || stopped_ || !DescriptorsToSpare(readers)) return;
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  if (page == 0 || page > kGuard) return;
  size_t each = kGuard + kThreadStack;
  size_t size = sizeof(Readers) + page + each * static_cast<size_t>(readers);
  auto *shared = static_cast<Readers *>(hostlayer_heap_Malloc(heap_, static_cast<uint32_t>(size)));
  if (shared == nullptr) return;  // the walk goes on alone
  uintptr_t after = reinterpret_cast<uintptr_t>(shared + 1);
  shared->stacks = reinterpret_cast<char *>((after + page - 1) & ~(page - 1));
  sigset_t saved;
  ReaderSignals(&saved);
  int started = 0;
  for (; started < readers; ++started) {
    Reader *reader = &shared->reader[started];
    *reader = Reader{this, ReadRoom{nullptr, 0, nullptr, 0}, EntryBlocks{heap_, nullptr}};
    char *stack = shared->stacks + each * static_cast<size_t>(started);
    if (mprotect(stack, kGuard, PROT_NONE) != 0) break;
    pthread_attr_t attributes;
    bool made = pthread_attr_init(&attributes) == 0;
    made = made && pthread_attr_setstack(&attributes, stack + kGuard, kThreadStack) == 0 &&
           pthread_create(&shared->threads[started], &attributes, ReaderMain, reader) == 0;
    pthread_attr_destroy(&attributes);
    if (!made) {  // a limit, a sandbox or no memory: the walk does the rest alone
      mprotect(stack, kGuard, PROT_READ | PROT_WRITE);
      break;
    }
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (started == 0) {
    hostlayer_heap_Free(heap_, shared);
    return;
  }
  shared->started = started;
  started_ = started;
  readers_ = shared;
}

bool DirectoryPrefetch::Stop() {
  pthread_mutex_lock(&lock_);
  stopped_ = true;
  pthread_cond_broadcast(&work_);
  pthread_mutex_unlock(&lock_);
  Readers *shared = readers_;
  if (shared == nullptr) return false;
  size_t each = kGuard + kThreadStack;
  for (int i = 0; i < shared->started; ++i) {
    pthread_join(shared->threads[i], nullptr);
    mprotect(shared->stacks + each * static_cast<size_t>(i), kGuard, PROT_READ | PROT_WRITE);
  }
  hostlayer_heap_Free(heap_, shared);
  readers_ = nullptr;
  return true;
}

}  // namespace hostlayer
