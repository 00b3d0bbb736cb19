// The lock that lets one writer of a cache pair at a time stage and commit
// it: a flock on the resolved list file's directory, or, where the file
// system refuses flock (NFS without a lock manager), a lock file beside the
// list file. Readers take no lock (see cache_pair.h).
#ifndef HOSTLAYER_COMMIT_WRITER_LOCK_H_
#define HOSTLAYER_COMMIT_WRITER_LOCK_H_

#include "hostlayer.h"

namespace hostlayer {

// How long a writer waits for another one before it gives up.
constexpr int kWriterLockWaitMs = 3000;

struct WriterLock {
  int directory;   // the flocked directory, or -1
  char *lockFile;  // the lock file made instead, or null
};

// Takes the lock for the resolved list file at list, asking again every
// few milliseconds for at most waitMs. RC_OK (also where the directory
// cannot be opened for reading: the writer goes on unlocked); RC_FILE_OPEN
// when another writer held it throughout (*error EWOULDBLOCK) or the lock
// file cannot be made (*error); RC_OUT_OF_MEMORY.
//
// The lock file holds its holder's process id; one whose holder no longer
// lives is taken over, as is one that stays empty for a second (a holder
// cut before it wrote its id). A process id names a process of this
// machine only: a holder on another machine sharing the directory is
// judged by this machine's processes. Its limit: two processes that find the same dead
// holder at the same moment may both take it over, and a holder's id that
// another process took since counts as alive until the wait runs out.
ResultCode TakeWriterLock(void *heap, const char *list, int waitMs, WriterLock *out, int *error);

void ReleaseWriterLock(void *heap, WriterLock *lock);

}  // namespace hostlayer

#endif  // HOSTLAYER_COMMIT_WRITER_LOCK_H_
