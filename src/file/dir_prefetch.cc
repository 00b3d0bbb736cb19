// Reader threads over a tree: a shared stack of directory paths, taken from
// the top so that the readers go depth first in directory order, close to the
// order in which the walk will want each directory.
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
#include <unistd.h>

#include "hostlayer.h"

namespace hostlayer {

namespace {

constexpr uint32_t kStackBytes = 1u << 20;    // paths waiting for a reader
constexpr uint32_t kStagedBytes = 16u << 10;  // one reader's found subdirectories
constexpr uint32_t kEntryBytes = 32u << 10;   // one read of a directory
// The readers' frames are small. Their stacks are part of the readers' one
// block: a stack the C library made would stay cached after the join, and
// with it a block of thread data from the heap.
constexpr uint32_t kThreadStack = 128u << 10;
// Descriptors the walk may need beside the readers' one each.
constexpr rlim_t kDescriptorHeadroom = 128;
// How often the walk asks whether it has been waiting, and how many sleeps
// since it began say that it does: a read from the device sleeps, a read from
// the kernel's caches does not.
constexpr uint32_t kAskEvery = 16;
constexpr long kSleepsToStart = 4;

// What one reader uses, made before it starts. A path on the stack is its
// bytes, a NUL and its length in two bytes, so that the top one is found
// from the end.
struct Reader {
  Readers *shared;
  uint32_t staged;
  char path[PATH_MAX];
  char stagedPaths[kStagedBytes];
  alignas(8) char entries[kEntryBytes];
};

}  // namespace

struct Readers {
  pthread_mutex_t lock;
  pthread_cond_t wake;
  bool finished;  // stopped, or every path read
  int busy;       // readers reading a directory
  int started;
  uint32_t used;
  pthread_t threads[kMaxScanThreads];
  char *stacks;  // kThreadStack bytes for each reader, after the readers
  char stack[kStackBytes];
  Reader reader[1];  // as many as were asked for
};

namespace {

void PushRecord(char *to, uint32_t *used, const char *record, uint32_t size) {
  memcpy(to + *used, record, size);
  *used += size;
}

// Adds the path of length bytes as a record at *used of a region of capacity
// bytes; false when it does not fit.
bool AddPath(char *region, uint32_t *used, uint32_t capacity, const char *path, size_t length) {
  uint32_t size = static_cast<uint32_t>(length) + 3;
  if (length > UINT16_MAX || *used + size > capacity) return false;
  uint16_t stored = static_cast<uint16_t>(length);
  memcpy(region + *used, path, length);
  region[*used + length] = '\0';
  memcpy(region + *used + length + 1, &stored, 2);
  *used += size;
  return true;
}

// The top record of a region: its size, its path at region + *used after.
uint32_t TopRecord(const char *region, uint32_t used) {
  uint16_t length;
  memcpy(&length, region + used - 2, 2);
  return length + 3u;
}

// Moves a reader's found subdirectories onto the stack, the last found
// first, so that the first is taken first. Expects the lock held; paths that
// find no room are not read ahead (the walk reads them alone).
void FlushStaged(Readers *shared, Reader *reader) {
  for (uint32_t end = reader->staged; end > 0;) {
    uint32_t size = TopRecord(reader->stagedPaths, end);
    end -= size;
    if (shared->used + size <= kStackBytes) {
      PushRecord(shared->stack, &shared->used, reader->stagedPaths + end, size);
    }
  }
  reader->staged = 0;
  pthread_cond_broadcast(&shared->wake);
}

// Takes the top path into reader->path; false when the readers are to end:
// stopped, or no path is left and no reader can find more.
bool Take(Readers *shared, Reader *reader) {
  pthread_mutex_lock(&shared->lock);
  while (!shared->finished && shared->used == 0 && shared->busy > 0) {
    pthread_cond_wait(&shared->wake, &shared->lock);
  }
  bool took = !shared->finished && shared->used > 0;
  if (took) {
    uint32_t size = TopRecord(shared->stack, shared->used);
    shared->used -= size;
    memcpy(reader->path, shared->stack + shared->used, size - 2);
    ++shared->busy;
  } else if (!shared->finished) {
    shared->finished = true;
    pthread_cond_broadcast(&shared->wake);
  }
  pthread_mutex_unlock(&shared->lock);
  return took;
}

// Notes the subdirectory name of reader->path (whose length is dirLength)
// for reading, handing the found ones over when the reader's region is full.
void Found(Reader *reader, size_t dirLength, const char *name) {
  size_t nameLength = strlen(name);
  if (dirLength + 1 + nameLength >= PATH_MAX) return;  // the walk does not enter it either
  char *path = reader->path;
  path[dirLength] = '/';
  memcpy(path + dirLength + 1, name, nameLength + 1);
  size_t length = dirLength + 1 + nameLength;
  if (!AddPath(reader->stagedPaths, &reader->staged, kStagedBytes, path, length)) {
    pthread_mutex_lock(&reader->shared->lock);
    FlushStaged(reader->shared, reader);
    pthread_mutex_unlock(&reader->shared->lock);
    AddPath(reader->stagedPaths, &reader->staged, kStagedBytes, path, length);
  }
  path[dirLength] = '\0';
}

bool IsSubdirectory(int dir, const struct dirent64 *entry) {
  if (entry->d_type == DT_DIR) return true;
  if (entry->d_type != DT_UNKNOWN) return false;  // links are the walk's own to follow
  struct stat info;
  return fstatat(dir, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
}

// Reads the directory at reader->path whole, noting its subdirectories. A
// directory that cannot be opened is left to the walk.
void ReadAhead(Reader *reader) {
  int dir = open(reader->path, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (dir < 0) return;
  size_t dirLength = strlen(reader->path);
  for (;;) {
    ssize_t got = getdents64(dir, reader->entries, sizeof reader->entries);
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto *entry = reinterpret_cast<const struct dirent64 *>(reader->entries + at);
      at += entry->d_reclen;
      const char *name = entry->d_name;
      bool dots = name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
      if (!dots && IsSubdirectory(dir, entry)) Found(reader, dirLength, name);
    }
  }
  close(dir);
}

void *ReaderMain(void *argument) {
  auto *reader = static_cast<Reader *>(argument);
  Readers *shared = reader->shared;
  while (Take(shared, reader)) {
    ReadAhead(reader);
    pthread_mutex_lock(&shared->lock);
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

// Voluntary context switches of the calling thread so far.
long SleepsSoFar() {
  struct rusage usage;
  return getrusage(RUSAGE_THREAD, &usage) == 0 ? usage.ru_nvcsw : 0;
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

DirectoryPrefetch::DirectoryPrefetch(void *heap, const char *top, int threads,
                                     uint32_t startAfter, bool onlyWhenWaiting)
    : heap_(heap),
      top_(top),
      threads_(threads),
      startAfter_(startAfter),
      onlyWhenWaiting_(onlyWhenWaiting) {}

void DirectoryPrefetch::Opened() {
  ++opened_;
  if (tried_ || threads_ == 1) return;
  if (onlyWhenWaiting_ && opened_ == 1) sleepsBefore_ = SleepsSoFar();
  if (opened_ < startAfter_ || (onlyWhenWaiting_ && !Waiting())) return;
  tried_ = true;
  Start();
}

bool DirectoryPrefetch::Waiting() {
  return opened_ % kAskEvery == 0 && SleepsSoFar() - sleepsBefore_ >= kSleepsToStart;
}

void DirectoryPrefetch::Start() {
  int readers = (threads_ > 0 ? threads_ : DefaultScanThreads()) - 1;
  size_t topLength = strlen(top_);
  if (readers < 1 || topLength >= PATH_MAX || !DescriptorsToSpare(readers)) return;
  size_t stacksAt = (sizeof(Readers) + sizeof(Reader) * static_cast<size_t>(readers - 1) + 63) &
                    ~static_cast<size_t>(63);
  size_t size = stacksAt + static_cast<size_t>(kThreadStack) * static_cast<size_t>(readers);
  auto *shared = static_cast<Readers *>(hostlayer_heap_Malloc(heap_, static_cast<uint32_t>(size)));
  if (shared == nullptr) return;  // the walk goes on alone
  shared->stacks = reinterpret_cast<char *>(shared) + stacksAt;
  shared->lock = PTHREAD_MUTEX_INITIALIZER;
  shared->wake = PTHREAD_COND_INITIALIZER;
  shared->finished = false;
  shared->busy = 0;
  shared->used = 0;
  AddPath(shared->stack, &shared->used, kStackBytes, top_, topLength);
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
  pthread_cond_broadcast(&shared->wake);
  pthread_mutex_unlock(&shared->lock);
  for (int i = 0; i < shared->started; ++i) pthread_join(shared->threads[i], nullptr);
  pthread_cond_destroy(&shared->wake);
  pthread_mutex_destroy(&shared->lock);
  hostlayer_heap_Free(heap_, shared);
  readers_ = nullptr;
  return true;
}

}  // namespace hostlayer
