// The table of the data services the layer itself created, each with the
// lasting id index of its list and the lock of its registry: the one
// process-wide state of the layer, a cache that never changes a result. Only
// the registry (registry.cc) uses it.
//
// Two kinds of lock. The table's own lock only guards the table (a service
// coming or going, and the rare change of a list no live service is known to
// hold); finding a live service takes no lock and writes nothing. Each
// service has a reader-writer lock of its own over its list and index:
// lookups and opens hold it shared, changes exclusive. A thread that holds a
// service's lock exclusively may take it again either way. Beside it, a
// service's change lock makes its changes one at a time: a change holds it
// for its whole run (a staged change while it reads directories without the
// exclusive lock), and the exclusive lock takes it first; lookups never
// take it. No thread takes
// the table's lock while it holds a service's lock, except through a list
// operation on a list no live service holds, which the thread contract keeps
// to a thread of its own.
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
struct LiveService;

// The live service that data is, or null (a record the layer did not make,
// or one already released). Takes no lock: a service is only released when
// no other thread uses it, so the record found stays valid for the caller.
LiveService *FindService(const DataClass *data);

// The service's lock: shared for lookups, exclusive for changes. Exclusive
// nests on its owning thread, and shared inside it is free; shared never
// nests inside shared (a waiting change would deadlock it).
// LockShared says whether it took the lock (false: the thread holds it
// exclusively already); only then does UnlockShared follow.
bool LockShared(LiveService *service);
void UnlockShared(LiveService *service);
void LockExclusive(LiveService *service);
void UnlockExclusive(LiveService *service);
// The service's change lock, recursive; taken before the exclusive lock,
// never while the thread holds the service's lock shared.
void LockChanges(LiveService *service);
void UnlockChanges(LiveService *service);
// Whether the calling thread holds the service's lock exclusively.
bool HoldsExclusive(const LiveService *service);

// The service's list, its lasting index, and the scan threads
// HOSTLAYER_SCAN_THREADS gave when it was made (0 when unset). The list and
// index are read under the service's lock.
DataClass *DataOf(LiveService *service);
IdIndex *IndexOf(LiveService *service);
int ScanThreadsOf(const LiveService *service);

// The table's lock, recursive, for the table-wide operations below.
void LockTable();
void UnlockTable();

// RegisterService and UnregisterService (registry.h) add and take out the
// table's records; they take the table's lock themselves.

// With the table's lock held: the live service whose list link lies in,
// other than the two asked already, returned with its lock held
// exclusively; null when there is none. Indexes that are not current are
// rebuilt first.
LiveService *ServiceForChange(FileEntry **link, const LiveService *asked1,
                              const LiveService *asked2);

// Whether link is the root link or a next field of the service's list,
// the lock held exclusively. An index that is not current is rebuilt first;
// one that cannot be rebuilt leaves the answer to a walk.
bool ServiceHoldsLink(LiveService *service, FileEntry **link);

// An entry the list operations are about to free leaves the index of
// service (its lock held exclusively): a current index that holds it cuts it
// and what follows; one that is not current lets all its entries go (the next
// change rebuilds it).
void ForgetInIndex(LiveService *service, FileEntry *entry);

// ForgetInIndex for every live service but skip, for a chain whose owner is
// not known; takes the table's lock, and each service's lock exclusively only
// where its index must change.
void ForgetInEveryIndex(FileEntry *entry, const LiveService *skip);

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
