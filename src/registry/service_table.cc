// The table of live data services: a chain of records, one per DataClass the
// layer made, each allocated from that service's heap, and beside it a fixed
// row of slots that lookups read without a lock.
#include "registry/service_table.h"

#include <pthread.h>

#include <atomic>
#include <new>

#include "registry/registry.h"
#include "file/dir_prefetch.h"

namespace hostlayer {

// The lock sits on cache lines of its own: the readers of one service write
// it, and a neighbouring block of the heap may be another service's.
struct LiveService {
  LiveService(DataClass *made) : data(made) {}

  DataClass *data;
  LiveService *next = nullptr;
  int slot = -1;  // its place in the row, or -1 when the row was full
  // Read once, when the service is made.
  int scanThreads = ScanThreadsFromEnvironment();
  IdIndex index{true};
  char padBefore[64] = {};
  pthread_rwlock_t lock = {};
  // Held for a whole change, its slow part included, so that changes are
  // made one at a time while the opens wait only for the short exclusive
  // part. Recursive: the exclusive lock takes it again.
  pthread_mutex_t changes = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
  // The thread that holds the lock exclusively (0: none), and how often.
  std::atomic<pthread_t> owner{0};
  unsigned depth = 0;
  char padAfter[64] = {};
};

namespace {

// Enough for every service an engine keeps at once; more go to the chain
// alone, where a lookup takes the table's lock.
constexpr unsigned kSlots = 256;

struct Slot {
  std::atomic<const DataClass *> data;
  std::atomic<LiveService *> service;
};

// The layer's one piece of process-wide state. It only ever caches what the
// lists already say. The row is read by every lookup and written only when a
// service comes or goes, so it shares no cache line with the lock.
struct Table {
  pthread_mutex_t lock;
  // Taken with the lock or under a service's lock, and held for nothing but
  // the chain itself, so that a lookup beyond the row never waits for a
  // holder of the table's lock, which may be waiting for that service.
  pthread_mutex_t chain;
  LiveService *first;
  unsigned overflow;  // services on the chain alone; written under the lock
  alignas(64) std::atomic<unsigned> bound;  // slots from 0 that may be in use
  std::atomic<unsigned> overflowing;        // overflow, for the lookups
  Slot slots[kSlots];
};
Table table = {PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP, PTHREAD_MUTEX_INITIALIZER, nullptr, 0, {0}, {0}, {}};
UrlClassRecords urlClasses = {PTHREAD_MUTEX_INITIALIZER, nullptr};

// Whether link is the head link or a next field of the list at root,
// walking it: for an index that could not be rebuilt.
bool ListHasLink(FileEntry **root, FileEntry **link) {
  for (FileEntry **at = root;; at = &(*at)->next) {
    if (at == link) return true;
    if (*at == nullptr) return false;
  }
}

// Whether forgetting entry changes the index: a current one that holds it,
// or one that is not current and not already off. Reads only.
bool IndexMustForget(IdIndex &index, const FileEntry *entry) {
  if (!index.Current()) return index.state() != IdIndex::State::kOff;
  return index.Holds(entry);
}

// The writer waits for the readers that hold the lock, and new readers wait
// for it, so that a change beside a stream of opens is not starved.
bool InitLock(pthread_rwlock_t *lock) {
  pthread_rwlockattr_t attributes;
  if (pthread_rwlockattr_init(&attributes) != 0) return false;
  pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  bool made = pthread_rwlock_init(lock, &attributes) == 0;
  pthread_rwlockattr_destroy(&attributes);
  return made;
}

}  // namespace

UrlClassRecords &UrlClassTable() { return urlClasses; }

LiveService *FindService(const DataClass *data) {
  if (data == nullptr) return nullptr;
  unsigned bound = table.bound.load(std::memory_order_acquire);
  for (unsigned i = 0; i < bound; ++i) {
    if (table.slots[i].data.load(std::memory_order_acquire) == data) {
      return table.slots[i].service.load(std::memory_order_relaxed);
    }
  }
  if (table.overflowing.load(std::memory_order_acquire) == 0) return nullptr;
  pthread_mutex_lock(&table.chain);
  LiveService *service = table.first;
  while (service != nullptr && service->data != data) service = service->next;
  pthread_mutex_unlock(&table.chain);
  return service;
}

bool LockShared(LiveService *service) {
  if (HoldsExclusive(service)) return false;
  pthread_rwlock_rdlock(&service->lock);
  return true;
}

void UnlockShared(LiveService *service) { pthread_rwlock_unlock(&service->lock); }

void LockChanges(LiveService *service) { pthread_mutex_lock(&service->changes); }

void UnlockChanges(LiveService *service) { pthread_mutex_unlock(&service->changes); }

void LockExclusive(LiveService *service) {
  if (HoldsExclusive(service)) {
    ++service->depth;
    return;
  }
  LockChanges(service);
  pthread_rwlock_wrlock(&service->lock);
  service->owner.store(pthread_self(), std::memory_order_relaxed);
  service->depth = 1;
}

void UnlockExclusive(LiveService *service) {
  if (--service->depth != 0) return;
  service->owner.store(0, std::memory_order_relaxed);
  pthread_rwlock_unlock(&service->lock);
  UnlockChanges(service);
}

// Only the owner ever stores its own id, so another thread's answer is never
// a false yes.
bool HoldsExclusive(const LiveService *service) {
  return service->owner.load(std::memory_order_relaxed) == pthread_self();
}

DataClass *DataOf(LiveService *service) { return service->data; }
IdIndex *IndexOf(LiveService *service) { return &service->index; }
int ScanThreadsOf(const LiveService *service) { return service->scanThreads; }

void LockTable() { pthread_mutex_lock(&table.lock); }
void UnlockTable() { pthread_mutex_unlock(&table.lock); }

bool RegisterService(DataClass *data) {
  void *block = hostlayer_heap_Malloc(data->heap, sizeof(LiveService));
  if (block == nullptr) return false;
  auto *service = new (block) LiveService(data);
  if (!InitLock(&service->lock) ||
      service->index.Build(data->heap, &data->fileList) != IdIndex::State::kOn) {
    service->~LiveService();
    hostlayer_heap_Free(data->heap, block);
    return false;
  }
  LockTable();
  pthread_mutex_lock(&table.chain);
  service->next = table.first;
  table.first = service;
  unsigned slot = 0;
  while (slot < kSlots && table.slots[slot].data.load(std::memory_order_relaxed) != nullptr) ++slot;
  if (slot < kSlots) {
    service->slot = static_cast<int>(slot);
    table.slots[slot].service.store(service, std::memory_order_relaxed);
    table.slots[slot].data.store(data, std::memory_order_release);
    if (slot >= table.bound.load(std::memory_order_relaxed)) {
      table.bound.store(slot + 1, std::memory_order_release);
    }
  } else {
    table.overflowing.store(++table.overflow, std::memory_order_release);
  }
  pthread_mutex_unlock(&table.chain);
  UnlockTable();
  return true;
}

void UnregisterService(DataClass *data) {
  LiveService *gone = nullptr;
  LockTable();
  pthread_mutex_lock(&table.chain);
  for (LiveService **at = &table.first; *at != nullptr; at = &(*at)->next) {
    if ((*at)->data == data) {
      gone = *at;
      *at = gone->next;
      break;
    }
  }
  if (gone != nullptr && gone->slot >= 0) {
    Slot &slot = table.slots[gone->slot];
    slot.data.store(nullptr, std::memory_order_release);
    slot.service.store(nullptr, std::memory_order_relaxed);
    unsigned bound = table.bound.load(std::memory_order_relaxed);
    while (bound > 0 && table.slots[bound - 1].data.load(std::memory_order_relaxed) == nullptr) --bound;
    table.bound.store(bound, std::memory_order_release);
  } else if (gone != nullptr) {
    table.overflowing.store(--table.overflow, std::memory_order_release);
  }
  pthread_mutex_unlock(&table.chain);
  UnlockTable();
  if (gone == nullptr) return;
  pthread_rwlock_destroy(&gone->lock);
  pthread_mutex_destroy(&gone->changes);
  gone->~LiveService();
  hostlayer_heap_Free(data->heap, gone);
}

bool ServiceHoldsLink(LiveService *service, FileEntry **link) {
  IdIndex &index = service->index;
  FileEntry **root = &service->data->fileList;
  if (!index.Current()) index.Build(service->data->heap, root);
  return index.Current() ? index.Reaches(link) : ListHasLink(root, link);
}

LiveService *ServiceForChange(FileEntry **link, const LiveService *asked1,
                              const LiveService *asked2) {
  for (LiveService *service = table.first; service != nullptr; service = service->next) {
    if (service == asked1 || service == asked2) continue;
    LockExclusive(service);
    if (ServiceHoldsLink(service, link)) return service;
    UnlockExclusive(service);
  }
  return nullptr;
}

// An index that is not current cannot tell whether it holds entry, and
// must not keep entries that may be freed: its tail entry is read by the
// next Current.
void ForgetInIndex(LiveService *service, FileEntry *entry) {
  IdIndex &index = service->index;
  if (!index.Current()) {
    index.Release();
  } else if (index.Holds(entry)) {
    index.Cut(entry);
  }
}

// Asked under the shared lock first, so that the services' opens go on
// unless an index must really change.
void ForgetInEveryIndex(FileEntry *entry, const LiveService *skip) {
  LockTable();
  for (LiveService *service = table.first; service != nullptr; service = service->next) {
    if (service == skip) continue;
    bool shared = LockShared(service);
    bool change = IndexMustForget(service->index, entry);
    if (shared) UnlockShared(service);
    if (!change) continue;
    LockExclusive(service);
    ForgetInIndex(service, entry);
    UnlockExclusive(service);
  }
  UnlockTable();
}

}  // namespace hostlayer
