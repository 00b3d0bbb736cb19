// In-place writes that keep the old bytes until the new ones are on disk.
// A kill of the process in the middle of the write still leaves the target
// cut: the old bytes live in memory only.
#include "file/in_place_write.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file/replace_file.h"
#include "hostlayer.h"

namespace hostlayer {
namespace {

// The target's bytes become the first size bytes of from, synced.
ResultCode Overwrite(void *heap, int from, int target, off_t size, int *error) {
  if (lseek(target, 0, SEEK_SET) != 0) {
    *error = errno;
    return RC_WRITE;
  }
  ResultCode rc = CopyFileStart(heap, from, target, static_cast<uint64_t>(size));
  if (rc != RC_OK) {
    *error = errno;
    return rc == RC_OUT_OF_MEMORY ? rc : RC_WRITE;
  }
  if (ftruncate(target, size) != 0) {
    *error = errno;
    return RC_WRITE;
  }
  if (fsync(target) != 0) {
    *error = errno;
    return RC_FILE_CLOSE;
  }
  return RC_OK;
}

// Room for size bytes from the start, without changing the size or a byte.
bool Reserve(int target, off_t size) {
  if (size == 0) return true;
  int rc;
  do {
    rc = fallocate(target, FALLOC_FL_KEEP_SIZE, 0, size);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 || errno == EOPNOTSUPP || errno == ENOSYS;
}

ResultCode KeepOldBytes(void *heap, InPlaceWrite *write, int *error) {
  write->saved = memfd_create("hostlayer-old-bytes", MFD_CLOEXEC);
  if (write->saved < 0) {
    *error = errno;
    return *error == ENOMEM ? RC_OUT_OF_MEMORY : RC_WRITE;
  }
  ResultCode rc = CopyFileStart(heap, write->target, write->saved,
                                static_cast<uint64_t>(write->oldSize));
  if (rc != RC_OK) *error = errno;
  return rc == RC_OK || rc == RC_OUT_OF_MEMORY ? rc : RC_WRITE;
}

}  // namespace

ResultCode PrepareInPlace(void *heap, const char *target, int staged, InPlaceWrite *out,
                          int *error) {
  *out = InPlaceWrite{-1, -1, 0, 0};
  struct stat newBytes, oldBytes;
  if (fstat(staged, &newBytes) != 0) {
    *error = errno;
    return RC_WRITE;
  }
  // Never waits: the target was a regular file a moment ago.
  out->target = open(target, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (out->target < 0 || fstat(out->target, &oldBytes) != 0 || !S_ISREG(oldBytes.st_mode)) {
    *error = out->target < 0 ? errno : EINVAL;
    ReleaseInPlace(out);
    return RC_FILE_OPEN;
  }
  out->oldSize = oldBytes.st_size;
  out->newSize = newBytes.st_size;
  ResultCode rc = KeepOldBytes(heap, out, error);
  if (rc == RC_OK && !Reserve(out->target, out->newSize)) {
    *error = errno;
    rc = RC_WRITE;
  }
  if (rc != RC_OK) ReleaseInPlace(out);
  return rc;
}

ResultCode WriteInPlace(void *heap, int staged, InPlaceWrite *write, int *error) {
  ResultCode rc = Overwrite(heap, staged, write->target, write->newSize, error);
  if (rc != RC_OK) RestoreInPlace(heap, write);
  return rc;
}

void RestoreInPlace(void *heap, InPlaceWrite *write) {
  int ignored = 0;
  // Over blocks the file held before, so this finds room where the new
  // bytes found none.
  (void)Overwrite(heap, write->saved, write->target, write->oldSize, &ignored);
}

void ReleaseInPlace(InPlaceWrite *write) {
  if (write->target >= 0) close(write->target);
  if (write->saved >= 0) close(write->saved);
  write->target = -1;
  write->saved = -1;
}

}  // namespace hostlayer
