// An advisory lock on the directory of a file: held exclusively by the
// writers of that file so that two processes never replace it at the same
// moment, and shared by its readers so that none reads in the middle of a
// replacement.
#ifndef HOSTLAYER_FILE_DIRECTORY_LOCK_H_
#define HOSTLAYER_FILE_DIRECTORY_LOCK_H_

#include "hostlayer.h"

namespace hostlayer {

// How long a writer or reader waits for a writer to finish before it gives up.
constexpr int kDirectoryLockWaitMs = 3000;

enum class LockKind { kExclusive, kShared };

// Takes a flock of kind on the directory of path (opened read-only),
// asking again every few milliseconds for at most waitMs: it never waits
// longer. RC_OK with *outFd the locked directory; RC_OK with *outFd -1 where
// the directory cannot be opened for reading or the file system has no such
// locks (the caller goes on unlocked, as before); RC_FILE_OPEN when the
// directory does not exist or the lock stayed taken (*outError EWOULDBLOCK);
// RC_OUT_OF_MEMORY.
ResultCode LockDirectoryOf(void *heap, const char *path, LockKind kind, int waitMs, int *outFd,
                          int *outError);

// Lets the lock go; -1 is no lock.
void UnlockDirectory(int fd);

}  // namespace hostlayer

#endif  // HOSTLAYER_FILE_DIRECTORY_LOCK_H_
