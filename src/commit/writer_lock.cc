#include "commit/writer_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "core/monotonic_clock.h"
#include "core/trace.h"
#include "core/trace_format.h"
#include "file/directory.h"
#include "file/file.h"
#include "hostlayer.h"

namespace hostlayer {
namespace {

constexpr long kRetryNs = 5 * 1000 * 1000;

void Pause() {
  struct timespec pause = {0, kRetryNs};
  nanosleep(&pause, nullptr);
}

// How long a lock file may stand empty before it counts as one whose holder
// was cut between making it and writing its id: a live holder writes it
// with its next call.
constexpr int64_t kEmptyLockNs = 1000LL * 1000 * 1000;

enum class Holder { kAlive, kGone, kNoId };

// What the lock file at path says of its holder: a process that no longer
// lives, or bytes of no id, are gone; an empty file has no id yet.
Holder HolderOf(const char *path, struct stat *outInfo) {
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Holder::kAlive;  // gone already: the next try makes it
  char text[32] = {};
  bool known = fstat(fd, outInfo) == 0;
  ssize_t got = known ? read(fd, text, sizeof text - 1) : -1;
  close(fd);
  if (got < 0) return Holder::kAlive;
  if (got == 0) return Holder::kNoId;
  char *end = nullptr;
  long pid = strtol(text, &end, 10);
  if (pid <= 0 || end == text) return Holder::kGone;
  return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH ? Holder::kGone : Holder::kAlive;
}

// Whether the lock file at path is to be taken over: its holder is gone, or
// the same file has stood empty since *emptySince (0: not seen empty) for
// longer than a live holder takes to write its id.
bool HolderGone(const char *path, struct stat *emptyFile, int64_t *emptySince) {
  struct stat info{};
  Holder holder = HolderOf(path, &info);
  if (holder != Holder::kNoId) {
    *emptySince = 0;
    return holder == Holder::kGone;
  }
  int64_t now = MonotonicNs();
  if (*emptySince == 0 || info.st_dev != emptyFile->st_dev || info.st_ino != emptyFile->st_ino) {
    *emptyFile = info;
    *emptySince = now;
    return false;
  }
  return now - *emptySince >= kEmptyLockNs;
}

// Makes the lock file exclusively with this process's id in it; false with
// errno set (EEXIST: another holder's).
bool MakeLockFile(const char *path) {
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  char text[32];
  int length = snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
  bool written = write(fd, text, static_cast<size_t>(length)) == length;
  int error = errno;
  close(fd);
  if (!written) {
    (void)unlink(path);
    errno = error;
  }
  return written;
}

ResultCode TakeLockFile(void *heap, const char *list, int64_t deadline, WriterLock *out,
                        int *error) {
  char *path = NewSiblingName(heap, list);
  if (path == nullptr) {
    *error = ENOMEM;
    return RC_OUT_OF_MEMORY;
  }
  memcpy(path + strlen(path) - 8, "lock~", 6);
  TraceField where = TraceText(trace_key::kCache, list);
  TraceField why = TraceText(trace_key::kReason,
                             "flock refused here; a lock file beside the list file instead");
  TraceField fields[] = {where, why};
  TraceNote("hostlayer_data_StoreDataFiles", "lock", fields, 2);
  struct stat emptyFile{};
  int64_t emptySince = 0;
  for (;;) {
    if (MakeLockFile(path)) {
      out->lockFile = path;
      return RC_OK;
    }
    *error = errno;
    if (*error != EEXIST) break;
    if (HolderGone(path, &emptyFile, &emptySince)) {
      emptySince = 0;
      (void)unlink(path);
      continue;
    }
    if (MonotonicNs() >= deadline) {
      *error = EWOULDBLOCK;
      break;
    }
    Pause();
  }
  hostlayer_heap_Free(heap, path);
  return RC_FILE_OPEN;
}

}  // namespace

ResultCode TakeWriterLock(void *heap, const char *list, int waitMs, WriterLock *out, int *error) {
  *out = WriterLock{-1, nullptr};
  *error = 0;
  int64_t deadline = MonotonicNs() + static_cast<int64_t>(waitMs) * 1000000;
  int fd = OpenDirectoryOf(heap, list);
  if (fd < 0) {
    *error = errno;
    if (*error == ENOMEM) return RC_OUT_OF_MEMORY;
    return *error == EACCES ? RC_OK : RC_FILE_OPEN;
  }
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      out->directory = fd;
      return RC_OK;
    }
    int refused = errno;
    if (refused == ENOLCK || refused == EOPNOTSUPP || refused == ENOSYS) {
      close(fd);
      return TakeLockFile(heap, list, deadline, out, error);
    }
    if (refused != EWOULDBLOCK && refused != EINTR) {
      // Some other refusal: go on unlocked rather than fail the store.
      close(fd);
      return RC_OK;
    }
    if (MonotonicNs() >= deadline) {
      close(fd);
      *error = EWOULDBLOCK;
      return RC_FILE_OPEN;
    }
    Pause();
  }
}

void ReleaseWriterLock(void *heap, WriterLock *lock) {
  if (lock->lockFile != nullptr) (void)unlink(lock->lockFile);
  hostlayer_heap_Free(heap, lock->lockFile);
  // Closing the only descriptor of the open directory lets the flock go.
  if (lock->directory >= 0) close(lock->directory);
  *lock = WriterLock{-1, nullptr};
}

}  // namespace hostlayer
