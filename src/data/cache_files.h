// The registry cache files as a start-up reads them: the pair together.
#ifndef HOSTLAYER_DATA_CACHE_FILES_H_
#define HOSTLAYER_DATA_CACHE_FILES_H_

#include "hostlayer.h"

namespace hostlayer {

// Reads the list file into a chain linked from *link and, when headerPath is
// given, the header file into *outHeaderText, as one store left them
// (commit/cache_pair.h): never waiting on a writer, and from the staged
// files where a decided commit left them. RC_FILE_OPEN when writers kept
// changing the pair throughout the bound, else the codes of
// hostlayer_ParseListFile and hostlayer_GetBinaryBrokerFile. What was read
// before a failure stays for the caller to free.
ResultCode ReadCacheFiles(void *heap, const char *headerPath, const char *listPath,
                          FileEntry **link, char **outHeaderText);

}  // namespace hostlayer

#endif  // HOSTLAYER_DATA_CACHE_FILES_H_
