// The table of the data services the layer itself created, each with the
// lasting id index of its list: the one process-wide state of the layer, a
// cache that never changes a result, kept under one lock.
//
// A DataClass the layer did not make is never in the table, and nothing past
// its six public words is ever read: its list is walked. Every function below
// but Register and Unregister expects the lock held (a ServicesLock).
#ifndef HOSTLAYER_REGISTRY_SERVICE_TABLE_H_
#define HOSTLAYER_REGISTRY_SERVICE_TABLE_H_

#include "registry/id_index.h"
#include "hostlayer.h"

namespace hostlayer {

// Holds the table's lock for its scope. Not recursive: the exported list
// operations take it, so they are not called while it is held.
class ServicesLock {
 public:
  ServicesLock();
  ~ServicesLock();
  ServicesLock(const ServicesLock &) = delete;
  ServicesLock &operator=(const ServicesLock &) = delete;
};

// Adds data, a data service just made, with an index over its (empty or
// loaded) list, from the heap of data. False when out of memory; nothing is
// then held. Takes the lock.
bool RegisterService(DataClass *data);
// Takes data out of the table and frees its index; nothing happens for a
// record that is not in it. Takes the lock.
void UnregisterService(DataClass *data);

// The index that answers for the whole list of data, or null when data is
// not a live service or its index is not current (its head was changed by
// hand, or it stepped aside): the walk answers then.
const IdIndex *LookupIndex(const DataClass *data);

// The lasting index of the list that link lies in, for a call that changes
// that list; null when no live service holds link. Indexes that are not
// current are rebuilt first; one that cannot be (out of memory, or an entry
// without an id) comes back off, and the call walks, but an add then fails
// for want of memory (see IdIndex::lasting).
IdIndex *IndexForChange(FileEntry **link);

// The current index that holds entry, or null.
IdIndex *IndexHolding(const FileEntry *entry);

// The reader threads a scan of data reads directories ahead on, the
// scan's own included, as HOSTLAYER_SCAN_THREADS said when the service was
// made (see file/dir_prefetch.h); 0, the default, for a record that is not a
// live service.
int ScanThreadsOf(const DataClass *data);

// The end link of the whole list of data, from its index when it has one.
// Takes the lock.
FileEntry **EndOfList(DataClass *data);

}  // namespace hostlayer

#endif  // HOSTLAYER_REGISTRY_SERVICE_TABLE_H_
