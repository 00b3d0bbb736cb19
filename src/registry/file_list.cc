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
// it on, the first entry with the same id settles the add. Only an add that
// makes an entry needs memory: the entry, then room in the index.
ResultCode AddEntry(DataClass *data, char *fullPath, const IdKey &key, FileEntry **link,
                    IdIndex *index) {
  void *heap = data->heap;
  char *brokerId = const_cast<char *>(key.id);  // the caller's heap string, handed over
  FileEntry **end = FindLink(link, data->checkDuplicates != 0 ? key : KeyOf(nullptr), index);
  if (*end != nullptr) {
    FileEntry *entry = *end;
    if (hostlayer::SamePath(entry->fullPath, fullPath)) {
      ++entry->refCount;
      return ADD_ALREADY_PRESENT;  // the caller keeps both strings
    }
    TraceFailure("hostlayer_AddFileToFileList", RC_ID_CONFLICT, TraceText(trace_key::kId, brokerId),
                 TraceText(trace_key::kPath, fullPath), TraceText(trace_key::kRegistered, entry->fullPath));
    hostlayer_heap_Free(heap, brokerId);
    hostlayer_heap_Free(heap, fullPath);
    return RC_ID_CONFLICT;
  }
  bool indexed = index != nullptr && index->on();
  bool refused = index != nullptr && index->lasting() && index->state() == IdIndex::State::kNoMemory;
  auto *entry = refused ? nullptr
                        : static_cast<FileEntry *>(hostlayer_heap_Calloc(heap, 1, sizeof(FileEntry)));
  if (entry != nullptr && indexed && !index->Reserve(1)) {
    if (index->lasting()) {
      hostlayer_heap_Free(heap, entry);
      entry = nullptr;
    } else {
      index->Release();  // a call's own index steps aside
      indexed = false;
    }
  }
  if (entry == nullptr) {
    hostlayer_heap_Free(heap, brokerId);
    hostlayer_heap_Free(heap, fullPath);
    return RC_OUT_OF_MEMORY;
  }
  entry->fullPath = fullPath;
  entry->brokerId = brokerId;
  entry->refCount = 1;
  *end = entry;
  if (indexed) index->Append(entry, key);
  return RC_OK;
}

// Stored data guards the last registration, whether the entry was added
// (refCount 1) or read from the list file (refCount 0): the engine still
// holds the entry and its word.
// A file's removal takes its own entry, so that an id registered for two
// files keeps the one that was not asked to go.
ResultCode RemoveEntry(DataClass *data, const IdKey &key, FileEntry **link, IdIndex *index,
                       const char *fullPath) {
  const char *brokerId = key.id;
  FileEntry **at = FindLink(link, key, index);
  if (fullPath != nullptr && *at != nullptr && !SamePath((*at)->fullPath, fullPath)) {
    for (FileEntry **later = at; *later != nullptr;) {
      later = FindNextLink(*later, key, index);
      if (*later != nullptr && SamePath((*later)->fullPath, fullPath)) {
        at = later;
        break;
      }
    }
  }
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
  hostlayer::FreeEntry(data->heap, entry);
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
