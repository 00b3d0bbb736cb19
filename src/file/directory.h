// The directory a file stands in: opened for a sync or a lock, and synced so
// that the names in it survive a power loss.
#ifndef HOSTLAYER_FILE_DIRECTORY_H_
#define HOSTLAYER_FILE_DIRECTORY_H_

namespace hostlayer {

// The directory part of path ("." for none), opened read-only; -1 with errno
// set on failure (ENOMEM when the heap refuses the name).
int OpenDirectoryOf(void *heap, const char *path);

// Syncs an open directory. A file system that syncs no directories (EINVAL)
// has nothing to do. False with errno set on failure.
bool SyncDirectory(int directory);

// Whether two open directories are one.
bool SameDirectory(int a, int b);

// Syncs each of the count open directories (-1 for none) once, however many
// times it comes in the list (a directory's sync costs about as much as a
// small file's). False with *error set at the first failure.
bool SyncEachDirectoryOnce(const int *directories, int count, int *error);

}  // namespace hostlayer

#endif  // HOSTLAYER_FILE_DIRECTORY_H_
