/*
 * Opens, compares and syncs directories by descriptor, so that a list naming one directory several
 * times costs a single fsync for it.
 */
#include "file/directory.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/heap_string.h"
#include "file/file.h"
#include "hostlayer.h"

namespace hostlayer {
// A failed fstat counts as different, so SyncEachDirectoryOnce then syncs again instead of
// skipping.
bool SameDirectory(int a, int b) {
  struct stat first, second;
  return fstat(a, &first) == 0 && fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

int OpenDirectoryOf(void *heap, const char *path) {
  size_t length = DirectoryLength(path);
  // The length includes the last slash, so "/a" opens "/".
  char *directory = length == 0 ? HeapCopyString(heap, ".") : HeapCopyBytes(heap, path, length);
  if (directory == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  int fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Freeing the name may overwrite the errno left by open.
  int error = errno;
  hostlayer_heap_Free(heap, directory);
  errno = error;
  return fd;
}

bool SyncDirectory(int directory) { return fsync(directory) == 0 || errno == EINVAL; }

bool SyncEachDirectoryOnce(const int *directories, int count, int *error) {
  for (int i = 0; i < count; ++i) {
    bool done = directories[i] < 0;
    // For {5, -1, 7} with 5 and 7 open on one directory, 7 is skipped.
    for (int j = 0; j < i && !done; ++j) {
      done = directories[j] >= 0 && SameDirectory(directories[i], directories[j]);
    }
    if (!done && !SyncDirectory(directories[i])) {
      *error = errno;
      return false;
    }
  }
  return true;
}

}  // namespace hostlayer
