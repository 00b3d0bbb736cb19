// The commit of the pair of cache files (list and header): both put in
// place together or neither, and read as one pair, by any spelling of
// their paths.
//
// Each path is resolved once (symbolic links followed to the file they
// lead to); the writers' lock, the marker, the staging names and the
// recovery all go by the resolved names. A store stages every file under
// its fixed hidden name and syncs it, reserves the room a copy into place
// needs, then decides: the marker beside the list file, made and synced,
// names every file of the commit. From there it only goes forward: each
// staged file is renamed into place, or copied into its target where the
// target must keep its identity, synced, and its staged name removed; the
// marker goes last. A failure after the decision stops there and leaves
// the marker and the staged names: every reader reads the new pair through
// them, and the next store (whatever header path it names) finishes that
// commit before its own. Outside this: a device or FIFO (written
// directly), and a target whose directory refuses new files (staged in
// memory, copied into place after the decision: a writer cut during that
// copy leaves it torn).
//
// Readers take no lock and never wait on a writer: they note the marker
// and the identity of each file they read before and after reading, and
// read again when a writer changed either meanwhile.
#ifndef HOSTLAYER_COMMIT_CACHE_PAIR_H_
#define HOSTLAYER_COMMIT_CACHE_PAIR_H_

#include <stdio.h>

#include "hostlayer.h"

namespace hostlayer {

// One file to store: its path as given and what writes its bytes (RC_OK,
// RC_WRITE with errno set, RC_OUT_OF_MEMORY).
struct CacheFileWrite {
  const char *path;
  ResultCode (*write)(void *context, FILE *stream);
  void *context;
};

// Stores the pair, tracing each failure under hostlayer_data_StoreDataFiles.
// RC_OK; RC_INVALID_ARG when both paths lead to one regular file;
// RC_FILE_OPEN (a path that cannot be resolved or opened, or another
// process writing the cache files throughout the wait); RC_WRITE,
// RC_FILE_CLOSE, RC_OUT_OF_MEMORY.
ResultCode StoreCachePair(void *heap, const CacheFileWrite &header, const CacheFileWrite &list);

// Reads the pair: read(context, listName, headerName) reads both files at
// the names given (headerName null when headerPath is), and is called again
// after discard(context) when a writer changed them meanwhile. Its result
// is the result; RC_FILE_OPEN when writers kept changing them throughout
// the wait.
struct CachePairRead {
  ResultCode (*read)(void *context, const char *listName, const char *headerName);
  void (*discard)(void *context);
  void *context;
};

ResultCode ReadCachePair(void *heap, const char *headerPath, const char *listPath,
                         const CachePairRead &read);

}  // namespace hostlayer

#endif  // HOSTLAYER_COMMIT_CACHE_PAIR_H_
