// The registry's one way in: each function finds the service of the list
// (without the table's lock), holds that service's lock, and leaves to the
// walk what no current index can answer.
#include "registry/registry.h"

#include <stddef.h>
#include <stdint.h>

#include "core/heap_string.h"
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
      tableHeld_(false), end_(link) {
  if (kind == Kind::kGather) {
    while (*end_ != nullptr) end_ = &(*end_)->next;
    return;
  }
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
  if (unlinked_ != nullptr) FreeChain(data_->heap, unlinked_);
}

IdKey ListBatch::KeyFor(const char *id) const { return KeyFor(id, KeyOf(id).hash); }

IdKey ListBatch::KeyFor(const char *id, uint32_t hash) const {
  IdKey key = {id, hash};
  if (index_ != nullptr) index_->Prefetch(key);
  return key;
}

void ListBatch::FetchForLink(const FileEntry *entry, uint32_t hash) const {
  __builtin_prefetch(entry, 1);
  if (index_ != nullptr) index_->Prefetch(IdKey{nullptr, hash});
}

ResultCode ListBatch::Add(char *fullPath, const IdKey &key, FileEntry **link) {
  if (kind_ != Kind::kGather) return AddEntry(data_, fullPath, key, link, index_);
  void *heap = data_->heap;
  auto *entry = static_cast<FileEntry *>(hostlayer_heap_Calloc(heap, 1, sizeof(FileEntry)));
  if (entry == nullptr) {
    hostlayer_heap_Free(heap, const_cast<char *>(key.id));
    hostlayer_heap_Free(heap, fullPath);
    return RC_OUT_OF_MEMORY;
  }
  entry->fullPath = fullPath;
  entry->brokerId = const_cast<char *>(key.id);
  entry->refCount = 1;
  *end_ = entry;
  end_ = &entry->next;
  return RC_OK;
}

ResultCode ListBatch::AddOrCount(char *fullPath, const IdKey &key, FileEntry **link) {
  ResultCode rc = Add(fullPath, key, link);
  if (rc != ADD_ALREADY_PRESENT) return rc;
  void *heap = data_->heap;
  hostlayer_heap_Free(heap, const_cast<char *>(key.id));
  hostlayer_heap_Free(heap, fullPath);
  return RC_OK;
}

// A gathered removal keeps a copy of the id and of the file's path, which
// the walk frees.
ResultCode ListBatch::Remove(const IdKey &key, FileEntry **link, const char *fullPath) {
  if (kind_ != Kind::kGather) return RemoveEntry(data_, key, link, index_, fullPath, &unlinked_);
  void *heap = data_->heap;
  char *id = HeapCopyString(heap, key.id);
  char *path = id == nullptr || fullPath == nullptr ? nullptr : HeapCopyString(heap, fullPath);
  auto *record = id == nullptr || (fullPath != nullptr && path == nullptr)
                     ? nullptr
                     : static_cast<FileEntry *>(hostlayer_heap_Calloc(heap, 1, sizeof(FileEntry)));
  if (record == nullptr) {
    if (path != nullptr) hostlayer_heap_Free(heap, path);
    if (id != nullptr) hostlayer_heap_Free(heap, id);
    return RC_OUT_OF_MEMORY;
  }
  record->brokerId = id;
  record->fullPath = path;
  *end_ = record;
  end_ = &record->next;
  return RC_OK;
}

ResultCode ListBatch::LinkOrCount(FileEntry *entry, const IdKey &key, FileEntry **link) {
  ResultCode rc = LinkMadeEntry(data_, entry, key, link, index_, &unlinked_);
  return rc == ADD_ALREADY_PRESENT ? RC_OK : rc;
}

void ListBatch::Discard(FileEntry **tail) {
  FileEntry *chain = *tail;
  if (chain == nullptr) return;
  if (service_ != nullptr) {
    ForgetInIndex(service_, chain);
  } else if (index_ != nullptr) {
    index_->Release();
    index_ = nullptr;
  }
  *tail = nullptr;
  FileEntry **end = &chain;
  while (*end != nullptr) end = &(*end)->next;
  *end = unlinked_;
  unlinked_ = chain;
}

StagedChange::StagedChange(DataClass *data) : data_(data), service_(FindService(data)) {
  if (service_ != nullptr) LockChanges(service_);
}

StagedChange::~StagedChange() {
  if (chain_ != nullptr) FreeChain(data_->heap, chain_);
  if (service_ != nullptr) UnlockChanges(service_);
}

// New entries always go to the end, so everything behind the tail link
// after a failure was linked by this change.
ResultCode StagedChange::LinkGathered(ResultCode gathering) {
  ListBatch batch(data_, &data_->fileList, ListBatch::Kind::kScan, data_->heap);
  FileEntry **tail = EndOfList(data_);
  bool checking = data_->checkDuplicates != 0;
  FileEntry **link = checking ? &data_->fileList : tail;
  ResultCode rc = RC_OK;
  while (chain_ != nullptr && rc == RC_OK) {
    FileEntry *entry = chain_;
    chain_ = entry->next;
    rc = batch.LinkOrCount(entry, KeyOf(entry->brokerId), link);
    // Later adds start nearer the end, as the walk's do.
    if (rc == RC_OK && !checking && *link != nullptr) link = &(*link)->next;
  }
  if (rc == RC_OK) rc = gathering;
  if (rc != RC_OK) batch.Discard(tail);
  return rc;
}

ResultCode StagedChange::RemoveGathered(ResultCode gathering) {
  ListBatch batch(data_, &data_->fileList, ListBatch::Kind::kScan, data_->heap);
  ResultCode rc = RC_OK;
  for (FileEntry *record = chain_; record != nullptr && rc == RC_OK; record = record->next) {
    rc = batch.Remove(KeyOf(record->brokerId), &data_->fileList, record->fullPath);
  }
  return rc == RC_OK ? gathering : rc;
}

// An index that is off but could still be rebuilt takes the entries in by
// the next change; only one that ran out of memory refuses them.
ResultCode ListBatch::Reserve(uint32_t entries) {
  if (index_ == nullptr || entries == 0) return RC_OK;
  bool room = index_->on() ? index_->Reserve(entries) : index_->state() != IdIndex::State::kNoMemory;
  return room ? RC_OK : RC_OUT_OF_MEMORY;
}

}  // namespace hostlayer
