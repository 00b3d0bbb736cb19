// The table of live data services: a chain of records, one per DataClass the
// layer made, each allocated from that service's heap.
#include "registry/service_table.h"

#include <pthread.h>

#include <new>

#include "registry/registry.h"
#include "file/dir_prefetch.h"

namespace hostlayer {
namespace {

struct LiveService {
  DataClass *data;
  LiveService *next;
  // Read once, when the service is made.
  int scanThreads = ScanThreadsFromEnvironment();
  IdIndex index{true};
};

// The layer's one piece of process-wide state. It only ever caches what the
// lists already say.
struct Table {
  pthread_mutex_t lock;
  LiveService *first;
};
Table table = {PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP, nullptr};
UrlClassRecords urlClasses = {PTHREAD_MUTEX_INITIALIZER, nullptr};

// Whether link is the head link or a next field of the list at root,
// walking it: for an index that could not be rebuilt.
bool ListHasLink(FileEntry **root, FileEntry **link) {
  for (FileEntry **at = root;; at = &(*at)->next) {
    if (at == link) return true;
    if (*at == nullptr) return false;
  }
}

}  // namespace

UrlClassRecords &UrlClassTable() { return urlClasses; }

ServicesLock::ServicesLock() { LockServices(); }
ServicesLock::~ServicesLock() { UnlockServices(); }

void LockServices() { pthread_mutex_lock(&table.lock); }
void UnlockServices() { pthread_mutex_unlock(&table.lock); }

bool RegisterService(DataClass *data) {
  void *block = hostlayer_heap_Malloc(data->heap, sizeof(LiveService));
  if (block == nullptr) return false;
  auto *service = new (block) LiveService{data, nullptr};
  ServicesLock lock;
  if (service->index.Build(data->heap, &data->fileList) != IdIndex::State::kOn) {
    service->~LiveService();
    hostlayer_heap_Free(data->heap, block);
    return false;
  }
  service->next = table.first;
  table.first = service;
  return true;
}

void UnregisterService(DataClass *data) {
  LiveService *gone = nullptr;
  {
    ServicesLock lock;
    for (LiveService **at = &table.first; *at != nullptr; at = &(*at)->next) {
      if ((*at)->data == data) {
        gone = *at;
        *at = gone->next;
        break;
      }
    }
  }
  if (gone == nullptr) return;
  gone->~LiveService();
  hostlayer_heap_Free(data->heap, gone);
}

int ServiceScanThreads(const DataClass *data) {
  for (LiveService *service = table.first; service != nullptr; service = service->next) {
    if (service->data == data) return service->scanThreads;
  }
  return 0;
}

IdIndex *IndexOf(const DataClass *data) {
  for (LiveService *service = table.first; service != nullptr; service = service->next) {
    if (service->data == data) return &service->index;
  }
  return nullptr;
}

IdIndex *IndexForChange(FileEntry **link) {
  for (LiveService *service = table.first; service != nullptr; service = service->next) {
    IdIndex &index = service->index;
    FileEntry **root = &service->data->fileList;
    if (!index.Current()) index.Build(service->data->heap, root);
    if (index.Current() ? index.Reaches(link) : ListHasLink(root, link)) return &index;
  }
  return nullptr;
}

// An index that is not current cannot tell whether it holds entry, and
// must not keep entries that may be freed: its tail entry is read by the
// next Current.
void ForgetInIndexes(FileEntry *entry) {
  for (LiveService *service = table.first; service != nullptr; service = service->next) {
    IdIndex &index = service->index;
    if (!index.Current()) {
      index.Release();
    } else if (index.Holds(entry)) {
      index.Cut(entry);
    }
  }
}

}  // namespace hostlayer
