// The registry's one way in: each function finds the service of the list
// (without the table's lock), holds that service's lock, and leaves to the
// walk what no current index can answer.
#include "registry/registry.h"

#include <stddef.h>
#include <stdint.h>

#include "registry/file_list.h"
#include "registry/service_table.h"

namespace hostlayer {
namespace {

// The record whose fileList field link would be. Only compared with the
// live services, never read.
const DataClass *RecordOfRoot(FileEntry **link) {
  return reinterpret_cast<const DataClass *>(reinterpret_cast<uintptr_t>(link) -
                                             offsetof(DataClass, fileList));
}

IdIndex *IndexOfData(const DataClass *data) {
  LiveService *service = FindService(data);
  return service != nullptr ? IndexOf(service) : nullptr;
}

}  // namespace

ReadingRegistry::ReadingRegistry(const DataClass *data)
    : service_(FindService(data)), locked_(service_ != nullptr && LockShared(service_)) {}

ReadingRegistry::~ReadingRegistry() {
  if (locked_) UnlockShared(service_);
}

ChangingRegistry::ChangingRegistry(const DataClass *data) : service_(FindService(data)) {
  if (service_ != nullptr) LockExclusive(service_);
}

ChangingRegistry::~ChangingRegistry() {
  if (service_ != nullptr) UnlockExclusive(service_);
}

FileEntry *FirstEntry(DataClass *data, const char *id) {
  IdKey key = KeyOf(id);
  return *FindLink(&data->fileList, key, IndexOfData(data));
}

FileEntry **EndOfList(DataClass *data) {
  return FindLink(&data->fileList, KeyOf(nullptr), IndexOfData(data));
}

void ForgetChain(FileEntry *list) {
  if (list == nullptr) return;
  ForgetInEveryIndex(list, nullptr);
}

void ForgetChainOf(DataClass *data, FileEntry *list) {
  LiveService *service = FindService(data);
  if (list == nullptr || service == nullptr) return;
  ForgetInIndex(service, list);
}

IndexFacts FactsOf(DataClass *data) {
  LiveService *service = FindService(data);
  if (service == nullptr) return {false, 0};
  ReadingRegistry reading(data);
  IdIndex *index = IndexOf(service);
  return {index->Current(), index->HeapBytes()};
}

int ScanThreadsOf(const DataClass *data) {
  LiveService *service = FindService(data);
  return service != nullptr ? ScanThreadsOf(service) : 0;
}

ListBatch::ListBatch(DataClass *data, FileEntry **link, Kind kind, void *heap)
    : data_(data), kind_(kind), own_(false), index_(nullptr), service_(nullptr),
      tableHeld_(false) {
  LiveService *asked[2] = {FindService(data), FindService(RecordOfRoot(link))};
  if (asked[1] == asked[0]) asked[1] = nullptr;
  for (LiveService *candidate : asked) {
    if (candidate == nullptr) continue;
    LockExclusive(candidate);
    if (ServiceHoldsLink(candidate, link)) {
      service_ = candidate;
      break;
    }
    UnlockExclusive(candidate);
  }
  if (service_ == nullptr) {
    LockTable();
    tableHeld_ = true;
    service_ = ServiceForChange(link, asked[0], asked[1]);
  }
  if (service_ != nullptr) index_ = IndexOf(service_);
  // A list no service holds: a scan's many adds would each walk it.
  if (index_ == nullptr && kind == Kind::kScan && own_.Build(heap, link) == IdIndex::State::kOn) {
    index_ = &own_;
  }
}

// Entries linked unchained are chained before the locks are given back.
ListBatch::~ListBatch() {
  if (index_ != nullptr && kind_ == Kind::kListFile) index_->ChainAppended();
  if (service_ != nullptr) UnlockExclusive(service_);
  if (tableHeld_) UnlockTable();
}
IdKey ListBatch::KeyFor(const char *id) const {
  IdKey key = KeyOf(id);
  if (index_ != nullptr) index_->Prefetch(key);
  return key;
}

ResultCode ListBatch::Add(char *fullPath, const IdKey &key, FileEntry **link) {
  return AddEntry(data_, fullPath, key, link, index_);
}

ResultCode ListBatch::AddOrCount(char *fullPath, const IdKey &key, FileEntry **link) {
  ResultCode rc = Add(fullPath, key, link);
  if (rc != ADD_ALREADY_PRESENT) return rc;
  void *heap = data_->heap;
  hostlayer_heap_Free(heap, const_cast<char *>(key.id));
  hostlayer_heap_Free(heap, fullPath);
  return RC_OK;
}

ResultCode ListBatch::Remove(const IdKey &key, FileEntry **link, const char *fullPath) {
  return RemoveEntry(data_, key, link, index_, fullPath);
}

// An index that is off but could still be rebuilt takes the entries in by
// the next change; only one that ran out of memory refuses them.
ResultCode ListBatch::Reserve(uint32_t entries) {
  if (index_ == nullptr || entries == 0) return RC_OK;
  bool room = index_->on() ? index_->Reserve(entries) : index_->state() != IdIndex::State::kNoMemory;
  return room ? RC_OK : RC_OUT_OF_MEMORY;
}

}  // namespace hostlayer
