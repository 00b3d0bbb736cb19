// The add and remove operations of the file list, with the id index that a
// scan, removal or tuning call keeps while it runs.
#ifndef HOSTLAYER_DATA_FILE_LIST_H_
#define HOSTLAYER_DATA_FILE_LIST_H_

#include "data/id_index.h"
#include "hostlayer.h"

namespace hostlayer {

// hostlayer_AddFileToFileList and hostlayer_RemoveFileFromFileList, which
// find their place through index (or null) wherever it can answer instead of
// walking; the outcome is the same either way.
ResultCode AddFile(DataClass *data, char *fullPath, char *brokerId, FileEntry **link,
                   IdIndex *index);
ResultCode RemoveFile(DataClass *data, const char *brokerId, FileEntry **link, IdIndex *index);

}  // namespace hostlayer

#endif  // HOSTLAYER_DATA_FILE_LIST_H_
