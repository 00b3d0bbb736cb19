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

// The directory part of path ("." for none), opened for its sync; -1 with
// *error set on failure.
int OpenDirectoryOf(void *heap, const char *path, int *error) {
  size_t length = DirectoryLength(path);
  char *directory = length == 0 ? HeapCopyString(heap, ".") : HeapCopyBytes(heap, path, length);
  if (directory == nullptr) {
    *error = ENOMEM;
    return -1;
  }
  int fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  *error = fd < 0 ? errno : 0;
  hostlayer_heap_Free(heap, directory);
  return fd;
}

// A file system that syncs no directories (EINVAL) has nothing to do.
bool Sync(int directory, int *error) {
  if (fsync(directory) == 0 || errno == EINVAL) return true;
  *error = errno;
  return false;
}

bool SyncDirectoryOf(void *heap, const char *path, int *error) {
  int fd = OpenDirectoryOf(heap, path, error);
  bool synced = fd >= 0 && Sync(fd, error);
  if (fd >= 0) close(fd);
  return synced;
}

bool SameFile(int a, int b) {
  struct stat first, second;
  return fstat(a, &first) == 0 && fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

// Syncs each of the count directories that is neither the marker's own
// (synced once the marker is made) nor one synced before it in the list.
bool SyncOthers(int own, const int *directories, int count, int *error) {
  for (int i = 0; i < count; ++i) {
    bool done = directories[i] < 0 || SameFile(directories[i], own);
    for (int j = 0; j < i && !done; ++j) done = SameFile(directories[i], directories[j]);
    if (!done && !Sync(directories[i], error)) return false;
  }
  return true;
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

bool MarkCommit(void *heap, const char *marker, const int *directories, int count, int *error) {
  int own = OpenDirectoryOf(heap, marker, error);
  if (own < 0) return false;
  bool marked = SyncOthers(own, directories, count, error);
  int fd = marked ? open(marker, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666) : -1;
  if (marked && fd < 0) {
    *error = errno;
    marked = false;
  }
  if (fd >= 0) close(fd);
  if (marked && !Sync(own, error)) {
    unlink(marker);
    marked = false;
  }
  close(own);
  return marked;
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
