// Commit markers: an empty file created exclusively beside the first file
// of a commit. Its presence alone is the journal; the files it covers are
// the ones the caller names, each at its fixed hidden staging name.
#include "file/commit_marker.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/heap_string.h"
#include "file/file.h"
#include "file/replace_file.h"
#include "hostlayer.h"

namespace hostlayer {
namespace {

// Syncs the directory part of path ("." for none). A file system that syncs
// no directories (EINVAL) has nothing to do.
bool SyncDirectoryOf(void *heap, const char *path, int *error) {
  size_t length = DirectoryLength(path);
  char *directory = length == 0 ? HeapCopyString(heap, ".") : HeapCopyBytes(heap, path, length);
  if (directory == nullptr) {
    *error = ENOMEM;
    return false;
  }
  int fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  bool synced = fd >= 0 && (fsync(fd) == 0 || errno == EINVAL);
  *error = synced ? 0 : errno;
  if (fd >= 0) close(fd);
  hostlayer_heap_Free(heap, directory);
  return synced;
}

// Puts the staged file of the lasting file at path in place, if it is
// still at its hidden name, and syncs the directory it went into.
ResultCode RollForward(void *heap, const char *path, int *error) {
  char *target = nullptr, *pending = nullptr;
  ResultCode rc = ResolvePending(heap, path, &target, &pending);
  if (rc != RC_OK) {
    *error = rc == RC_OUT_OF_MEMORY ? ENOMEM : errno;
    return rc;
  }
  if (rename(pending, target) != 0 && errno != ENOENT) {
    *error = errno;
    rc = RC_FILE_CLOSE;
  } else if (!SyncDirectoryOf(heap, target, error)) {
    rc = *error == ENOMEM ? RC_OUT_OF_MEMORY : RC_FILE_CLOSE;
  }
  hostlayer_heap_Free(heap, pending);
  hostlayer_heap_Free(heap, target);
  return rc;
}

}  // namespace

char *CommitMarkerName(void *heap, const char *path) {
  char *name = NewSiblingName(heap, path);
  // The sibling name ends in 8 digits, which "commit~" and its NUL replace.
  if (name != nullptr) memcpy(name + strlen(name) - 8, "commit~", 8);
  return name;
}

bool MarkCommit(void *heap, const char *marker, int *error) {
  int fd = open(marker, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    *error = errno;
    return false;
  }
  close(fd);
  if (SyncDirectoryOf(heap, marker, error)) return true;
  int kept = *error;
  unlink(marker);
  *error = kept;
  return false;
}

bool CommitMarked(const char *marker) {
  struct stat info;
  return lstat(marker, &info) == 0;
}

void UnmarkCommit(const char *marker) { (void)unlink(marker); }

ResultCode FinishLeftCommit(void *heap, const char *const *paths, int count, const char *marker,
                            int *error) {
  *error = 0;
  if (!CommitMarked(marker)) {
    for (int i = 0; i < count; ++i) RemoveLeftStaging(heap, paths[i]);
    return RC_OK;
  }
  ResultCode rc = RC_OK;
  for (int i = 0; i < count && rc == RC_OK; ++i) rc = RollForward(heap, paths[i], error);
  if (rc == RC_OK) UnmarkCommit(marker);
  return rc;
}

ResultCode ReadPathOf(void *heap, const char *path, bool marked, char **outPending) {
  *outPending = nullptr;
  if (!marked) return RC_OK;
  char *target = nullptr, *pending = nullptr;
  ResultCode rc = ResolvePending(heap, path, &target, &pending);
  // A path that cannot be followed is read as itself, and fails there.
  if (rc != RC_OK) return rc == RC_OUT_OF_MEMORY ? rc : RC_OK;
  hostlayer_heap_Free(heap, target);
  struct stat info;
  if (lstat(pending, &info) == 0) {
    *outPending = pending;
  } else {
    hostlayer_heap_Free(heap, pending);
  }
  return RC_OK;
}

}  // namespace hostlayer
