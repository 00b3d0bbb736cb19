// The registry of data files: a singly linked list of FileEntry records in
// the order they were added, looked up by broker id.
#include "registry/file_list.h"

#include <string.h>

#include "core/separator.h"
#include "core/trace.h"
#include "registry/registry.h"
#include "hostlayer.h"

namespace hostlayer {
namespace {

// Paths are the same file when they match byte for byte, letter case
// included, with "/" and "\" taken as one separator.
bool SamePath(const char *a, const char *b) {
  if (a == nullptr || b == nullptr) return a == b;
  for (;; ++a, ++b) {
    if (*a != *b && !(IsSeparator(*a) && IsSeparator(*b))) return false;
    if (*a == '\0') return true;
  }
}

void FreeEntry(void *heap, FileEntry *entry) {
  if (entry->fullPath != nullptr) hostlayer_heap_Free(heap, entry->fullPath);
  if (entry->brokerId != nullptr) hostlayer_heap_Free(heap, entry->brokerId);
  hostlayer_heap_Free(heap, entry);
}

}  // namespace
}  // namespace hostlayer

extern "C" HOSTLAYER_API ResultCode hostlayer_data_FindFileEntry(const char *brokerId, void *,
                                                                 FileEntry **inOutEntry) {
  FileEntry *entry = *inOutEntry;
  while (entry != nullptr && strcmp(entry->brokerId, brokerId) != 0) entry = entry->next;
  *inOutEntry = entry;
  return *inOutEntry != nullptr ? RC_OK : RC_NOT_FOUND;
}

extern "C" HOSTLAYER_API ResultCode hostlayer_data_GetFullPathName(const char *brokerId,
                                                                   char **outFullPath,
                                                                   DataClass *data) {
  *outFullPath = nullptr;
  hostlayer::ReadingRegistry reading(data);
  FileEntry *entry = hostlayer::FirstEntry(data, brokerId);
  if (entry == nullptr) return RC_NOT_FOUND;
  *outFullPath = entry->fullPath;  // lent, not copied
  return RC_OK;
}

extern "C" HOSTLAYER_API ResultCode hostlayer_data_FreeFullPathName(char *, DataClass *) {
  return RC_OK;  // the path belongs to its entry
}

extern "C" HOSTLAYER_API ResultCode hostlayer_data_GetEntry(DataClass *data, const char *brokerId,
                                                            FileEntry **outEntry,
                                                            char **outFullPath,
                                                            uintptr_t *outStoredData) {
  hostlayer::ReadingRegistry reading(data);
  FileEntry *entry = hostlayer::FirstEntry(data, brokerId);
  if (entry == nullptr) return RC_NOT_FOUND;  // the outputs keep their values
  *outEntry = entry;
  *outFullPath = entry->fullPath;
  *outStoredData = entry->storedData;
  return RC_OK;
}

extern "C" HOSTLAYER_API ResultCode hostlayer_data_StoreData(FileEntry *entry, uintptr_t value) {
  entry->storedData = value;
  return RC_OK;
}

extern "C" HOSTLAYER_API ResultCode hostlayer_data_RemoveData(FileEntry *entry) {
  entry->storedData = 0;
  return RC_OK;
}

namespace hostlayer {

// With duplicate checking off the walk only finds the end of the list; with
// it on, the first entry with the same id settles the add: RC_OK with *end
// where the new entry goes, ADD_ALREADY_PRESENT (counted) or RC_ID_CONFLICT.
ResultCode PlaceOfAdd(DataClass *data, const char *fullPath, const IdKey &key, FileEntry **link,
                      IdIndex *index, FileEntry ***end) {
  *end = FindLink(link, data->checkDuplicates != 0 ? key : KeyOf(nullptr), index);
  FileEntry *entry = **end;
  if (entry == nullptr) return RC_OK;
  if (SamePath(entry->fullPath, fullPath)) {
    ++entry->refCount;
    return ADD_ALREADY_PRESENT;
  }
  TraceFailure("hostlayer_AddFileToFileList", RC_ID_CONFLICT, TraceText(trace_key::kId, key.id),
               TraceText(trace_key::kPath, fullPath), TraceText(trace_key::kRegistered, entry->fullPath));
  return RC_ID_CONFLICT;
}

// A lasting index that ran out of memory refuses every new entry.
bool IndexRefuses(const IdIndex *index) {
  return index != nullptr && index->lasting() && index->state() == IdIndex::State::kNoMemory;
}

// Room for one more entry in index: false when a lasting index cannot have
// it; a call's own index steps aside instead. *indexed: whether to append.
bool RoomInIndex(IdIndex *index, bool *indexed) {
  *indexed = index != nullptr && index->on();
  if (!*indexed || index->Reserve(1)) return true;
  if (index->lasting()) return false;
  index->Release();
  *indexed = false;
  return true;
}

void LinkAtEnd(FileEntry *entry, const IdKey &key, FileEntry **end, IdIndex *index, bool indexed) {
  entry->next = nullptr;
  *end = entry;
  if (indexed) index->Append(entry, key);
}

// Only an add that makes an entry needs memory: the entry, then room in the
// index.
ResultCode AddEntry(DataClass *data, char *fullPath, const IdKey &key, FileEntry **link,
                    IdIndex *index) {
  void *heap = data->heap;
  char *brokerId = const_cast<char *>(key.id);  // the caller's heap string, handed over
  FileEntry **end = nullptr;
  ResultCode rc = PlaceOfAdd(data, fullPath, key, link, index, &end);
  if (rc == ADD_ALREADY_PRESENT) return rc;  // the caller keeps both strings
  auto *entry = rc != RC_OK || IndexRefuses(index)
                    ? nullptr
                    : static_cast<FileEntry *>(hostlayer_heap_Calloc(heap, 1, sizeof(FileEntry)));
  bool indexed = false;
  if (entry != nullptr && !RoomInIndex(index, &indexed)) {
    hostlayer_heap_Free(heap, entry);
    entry = nullptr;
  }
  if (entry == nullptr) {
    hostlayer_heap_Free(heap, brokerId);
    hostlayer_heap_Free(heap, fullPath);
    return rc != RC_OK ? rc : RC_OUT_OF_MEMORY;
  }
  entry->fullPath = fullPath;
  entry->brokerId = brokerId;
  entry->refCount = 1;
  LinkAtEnd(entry, key, end, index, indexed);
  return RC_OK;
}

ResultCode LinkMadeEntry(DataClass *data, FileEntry *entry, const IdKey &key, FileEntry **link,
                         IdIndex *index, FileEntry **unused) {
  FileEntry **end = nullptr;
  ResultCode rc = PlaceOfAdd(data, entry->fullPath, key, link, index, &end);
  bool indexed = false;
  if (rc == RC_OK && (IndexRefuses(index) || !RoomInIndex(index, &indexed))) rc = RC_OUT_OF_MEMORY;
  if (rc != RC_OK) {
    entry->next = *unused;
    *unused = entry;
    return rc;
  }
  entry->refCount = 1;
  LinkAtEnd(entry, key, end, index, indexed);
  return RC_OK;
}

// The entry a removal of the id of key from link takes. A file's removal
// (fullPath given) takes its own entry, so that an id registered for two
// files keeps the one that was not asked to go; otherwise, or where no entry
// of the id has that path, the first of the id.
FileEntry **EntryToRemove(FileEntry **link, const IdKey &key, IdIndex *index,
                          const char *fullPath) {
  FileEntry **at = FindLink(link, key, index);
  if (fullPath == nullptr || *at == nullptr || SamePath((*at)->fullPath, fullPath)) return at;
  for (FileEntry **later = at; *later != nullptr;) {
    later = FindNextLink(*later, key, index);
    if (*later != nullptr && SamePath((*later)->fullPath, fullPath)) return later;
  }
  return at;
}

// Stored data guards the last registration, whether the entry was added
// (refCount 1) or read from the list file (refCount 0): the engine still
// holds the entry and its word.
ResultCode RemoveEntry(DataClass *data, const IdKey &key, FileEntry **link, IdIndex *index,
                       const char *fullPath, FileEntry **unlinked) {
  const char *brokerId = key.id;
  FileEntry **at = EntryToRemove(link, key, index, fullPath);
  FileEntry *entry = *at;
  if (entry == nullptr) return RC_OK;
  if (entry->refCount > 1) {
    --entry->refCount;
    return RC_OK;
  }
  if (entry->storedData != 0) {
    TraceFailure("hostlayer_RemoveFileFromFileList", RC_IN_USE, TraceText(trace_key::kId, brokerId),
                 TraceText(trace_key::kPath, entry->fullPath));
    return RC_IN_USE;
  }
  *at = entry->next;
  if (index != nullptr) index->Unlinked(entry);
  if (unlinked == nullptr) {
    hostlayer::FreeEntry(data->heap, entry);
  } else {
    entry->next = *unlinked;
    *unlinked = entry;
  }
  return RC_OK;
}

void FreeChain(void *heap, FileEntry *list) {
  while (list != nullptr) {
    FileEntry *next = list->next;
    FreeEntry(heap, list);
    list = next;
  }
}

}  // namespace hostlayer

extern "C" HOSTLAYER_API ResultCode hostlayer_AddFileToFileList(DataClass *data, char *fullPath,
                                                                char *brokerId, FileEntry **link) {
  hostlayer::ListBatch change(data, link, hostlayer::ListBatch::Kind::kChange);
  return change.Add(fullPath, hostlayer::KeyOf(brokerId), link);
}

extern "C" HOSTLAYER_API ResultCode hostlayer_RemoveFileFromFileList(DataClass *data,
                                                                     const char *brokerId,
                                                                     FileEntry **link) {
  hostlayer::ListBatch change(data, link, hostlayer::ListBatch::Kind::kChange);
  return change.Remove(hostlayer::KeyOf(brokerId), link);
}

// A chain that is the tail of a live service's list leaves its index too;
// the caller then stores null in the link that held it.
extern "C" HOSTLAYER_API void hostlayer_FreeFiles(void *heap, char *headerText, FileEntry *list) {
  if (headerText != nullptr) hostlayer_heap_Free(heap, headerText);
  if (list == nullptr) return;
  hostlayer::ForgetChain(list);
  hostlayer::FreeChain(heap, list);
}
