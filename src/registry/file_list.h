// The add and remove operations of the file list, with the id index that
// answers for the list and follows its changes.
#ifndef HOSTLAYER_REGISTRY_FILE_LIST_H_
#define HOSTLAYER_REGISTRY_FILE_LIST_H_

#include "registry/id_index.h"
#include "hostlayer.h"

namespace hostlayer {

// hostlayer_AddFileToFileList and hostlayer_RemoveFileFromFileList, which
// find their place through index (or null) wherever it can answer instead of
// walking, and tell it what they changed; the outcome is the same either
// way. With a lasting index (IdIndex::lasting) an add that cannot get the
// index's room fails with RC_OUT_OF_MEMORY, leaving list and index as they
// were; a call's own index steps aside instead.
ResultCode AddFile(DataClass *data, char *fullPath, char *brokerId, FileEntry **link,
                   IdIndex *index);
// AddFile with idHash, the IdIndex::HashOf of brokerId, taken by the caller.
ResultCode AddFile(DataClass *data, char *fullPath, char *brokerId, FileEntry **link,
                   IdIndex *index, uint32_t idHash);
ResultCode RemoveFile(DataClass *data, const char *brokerId, FileEntry **link, IdIndex *index);

}  // namespace hostlayer

#endif  // HOSTLAYER_REGISTRY_FILE_LIST_H_
