// The table of the data services the layer itself created, each with the
// lasting id index of its list: the one process-wide state of the layer, a
// cache that never changes a result, kept under one lock. Only the registry
// (registry.cc) uses it; the functions after the lock expect it held (a
// ServicesLock, or LockServices for a batch).
//
// A DataClass the layer did not make is never in the table, and nothing past
// its six public words is ever read: its list is walked.
#ifndef HOSTLAYER_REGISTRY_SERVICE_TABLE_H_
#define HOSTLAYER_REGISTRY_SERVICE_TABLE_H_

#include <pthread.h>

#include "registry/id_index.h"
#include "hostlayer.h"

namespace hostlayer {

class ContentIndex;

// Holds the table's lock for its scope. Recursive: a thread that holds it
// may take it again.
class ServicesLock {
 public:
  ServicesLock();
  ~ServicesLock();
  ServicesLock(const ServicesLock &) = delete;
  ServicesLock &operator=(const ServicesLock &) = delete;
};

// The lock held across a batch (ListBatch): LockServices, then
// UnlockServices on the same thread.
void LockServices();
void UnlockServices();

// RegisterService and UnregisterService (registry.h) add and take out the
// table's records; they take the lock themselves.

// The index of data, current or not, or null when data is not a live
// service.
IdIndex *IndexOf(const DataClass *data);

// The lasting index of the list that link lies in, for a call that changes
// that list; null when no live service holds link. Indexes that are not
// current are rebuilt first; one that cannot be (out of memory, or an entry
// without an id) comes back off, and the call walks, but an add then fails
// for want of memory (see IdIndex::lasting).
IdIndex *IndexForChange(FileEntry **link);

// An entry the list operations are about to free leaves every index: the
// current one that holds it cuts it and what follows; one that is not
// current lets all its entries go (the next change rebuilds it).
void ForgetInIndexes(FileEntry *entry);

// The reader threads a scan of data reads directories ahead on, the scan's
// own included, as HOSTLAYER_SCAN_THREADS said when the service was made
// (see file/dir_prefetch.h); 0, the default, for a record that is not a live
// service. The lock held.
int ServiceScanThreads(const DataClass *data);

// The side records of the URL stream classes the layer made
// (url/content_index.h), each a cache of its class's content list: a chain
// of their own under a lock of their own, held only to find or change the
// chain, so that a URL open never waits for a data service's work.
struct UrlClassRecords {
  pthread_mutex_t lock;
  ContentIndex *first;
};
UrlClassRecords &UrlClassTable();

}  // namespace hostlayer

#endif  // HOSTLAYER_REGISTRY_SERVICE_TABLE_H_
