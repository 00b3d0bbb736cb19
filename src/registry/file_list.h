// The list rules of an add and a removal, for the registry (registry.h),
// which calls them under its lock: each finds its place through index (or
// null) wherever it can answer instead of walking, and tells it what it
// changed; the outcome is the same either way. They take no lock.
#ifndef HOSTLAYER_REGISTRY_FILE_LIST_H_
#define HOSTLAYER_REGISTRY_FILE_LIST_H_

#include "registry/id_index.h"
#include "hostlayer.h"

namespace hostlayer {

// hostlayer_AddFileToFileList for the id of key (a heap string of data's
// heap, like fullPath). With a lasting index (IdIndex::lasting) an add that
// cannot get the index's room fails with RC_OUT_OF_MEMORY, leaving list and
// index as they were; a call's own index steps aside instead.
ResultCode AddEntry(DataClass *data, char *fullPath, const IdKey &key, FileEntry **link,
                    IdIndex *index);
// AddEntry for an entry made beforehand with both strings and refCount 1,
// key being its id's: the same rule and result, but nothing is freed here:
// an entry that is not linked (already present, a conflict, no room in the
// index) goes onto *unused, strings and all, for the caller to free once no
// lock is held.
ResultCode LinkMadeEntry(DataClass *data, FileEntry *entry, const IdKey &key, FileEntry **link,
                         IdIndex *index, FileEntry **unused);
// hostlayer_RemoveFileFromFileList for the id of key. A removal of a file
// (fullPath, else null) drops the entry of the id with that path where there
// is one, and only otherwise the first of the id. The entry it takes out is
// freed, or with unlinked given put onto *unlinked for the caller to free
// once no lock is held.
ResultCode RemoveEntry(DataClass *data, const IdKey &key, FileEntry **link, IdIndex *index,
                       const char *fullPath = nullptr, FileEntry **unlinked = nullptr);
// Frees the entries from list on, which no index holds any more.
void FreeChain(void *heap, FileEntry *list);

}  // namespace hostlayer

#endif  // HOSTLAYER_REGISTRY_FILE_LIST_H_
