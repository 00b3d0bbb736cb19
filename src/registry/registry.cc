// The registry's one way in: each function takes the table's lock, finds the
// index that answers for the list, and leaves to the walk what no current
// index can answer.
#include "registry/registry.h"

#include "registry/file_list.h"
#include "registry/service_table.h"

namespace hostlayer {

FileEntry *FirstEntry(DataClass *data, const char *id) {
  ServicesLock lock;
  IdKey key = KeyOf(id);
  return *FindLink(&data->fileList, key, IndexOf(data));
}

FileEntry **EndOfList(DataClass *data) {
  ServicesLock lock;
  return FindLink(&data->fileList, KeyOf(nullptr), IndexOf(data));
}

void ForgetChain(FileEntry *list) {
  if (list == nullptr) return;
  ServicesLock lock;
  ForgetInIndexes(list);
}

IndexFacts FactsOf(DataClass *data) {
  ServicesLock lock;
  IdIndex *index = IndexOf(data);
  if (index == nullptr) return {false, 0};
  return {index->Current(), index->HeapBytes()};
}

int ScanThreadsOf(const DataClass *data) {
  ServicesLock lock;
  return ServiceScanThreads(data);
}

ListBatch::ListBatch(DataClass *data, FileEntry **link, Kind kind, void *heap)
    : data_(data), kind_(kind), own_(false), index_(nullptr) {
  LockServices();
  index_ = IndexForChange(link);
  // A list no service holds: a scan's many adds would each walk it.
  if (index_ == nullptr && kind == Kind::kScan && own_.Build(heap, link) == IdIndex::State::kOn) {
    index_ = &own_;
  }
}

// Entries linked unchained are chained before the lock is given back.
ListBatch::~ListBatch() {
  if (index_ != nullptr && kind_ == Kind::kListFile) index_->ChainAppended();
  UnlockServices();
}

IdKey ListBatch::KeyFor(const char *id) const { return KeyFor(id, KeyOf(id).hash); }

IdKey ListBatch::KeyFor(const char *id, uint32_t hash) const {
  IdKey key = {id, hash};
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

ResultCode ListBatch::Remove(const IdKey &key, FileEntry **link) {
  return RemoveEntry(data_, key, link, index_);
}

// An index that is off but could still be rebuilt takes the entries in by
// the next change; only one that ran out of memory refuses them.
ResultCode ListBatch::Reserve(uint32_t entries) {
  if (index_ == nullptr || entries == 0) return RC_OK;
  bool room = index_->on() ? index_->Reserve(entries) : index_->state() != IdIndex::State::kNoMemory;
  return room ? RC_OK : RC_OUT_OF_MEMORY;
}

}  // namespace hostlayer
