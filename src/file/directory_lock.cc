// Directory locks: flock on a directory's descriptor works on every local
// file system and is let go by the kernel when the process dies.
#include "file/directory_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include "core/heap_string.h"
#include "file/file.h"
#include "hostlayer.h"

namespace hostlayer {
namespace {

constexpr long kRetryNs = 5 * 1000 * 1000;

// Nanoseconds, so that a wait of waitMs is never cut short by rounding.
long long NowNs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Polls for the lock until the deadline; errno says why it failed.
bool TakeWithin(int fd, LockKind kind, int waitMs) {
  int operation = (kind == LockKind::kShared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  long long deadline = NowNs() + static_cast<long long>(waitMs) * 1000000;
  for (;;) {
    if (flock(fd, operation) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (NowNs() >= deadline) {
      errno = EWOULDBLOCK;
      return false;
    }
    struct timespec pause = {0, kRetryNs};
    nanosleep(&pause, nullptr);
  }
}

}  // namespace

ResultCode LockDirectoryOf(void *heap, const char *path, LockKind kind, int waitMs, int *outFd,
                          int *outError) {
  *outFd = -1;
  size_t length = DirectoryLength(path);
  char *directory = length == 0 ? HeapCopyString(heap, ".") : HeapCopyBytes(heap, path, length);
  if (directory == nullptr) {
    *outError = ENOMEM;
    return RC_OUT_OF_MEMORY;
  }
  int fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  *outError = fd < 0 ? errno : 0;
  hostlayer_heap_Free(heap, directory);
  if (fd < 0) return *outError == EACCES ? RC_OK : RC_FILE_OPEN;
  if (TakeWithin(fd, kind, waitMs)) {
    *outFd = fd;
    return RC_OK;
  }
  *outError = errno;
  close(fd);
  return *outError == EWOULDBLOCK ? RC_FILE_OPEN : RC_OK;
}

void UnlockDirectory(int fd) {
  // Closing the only descriptor of the open directory lets the lock go.
  if (fd >= 0) close(fd);
}

}  // namespace hostlayer
