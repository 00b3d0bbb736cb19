// The registry cache files as a start-up reads them: the pair together.
#ifndef HOSTLAYER_DATA_CACHE_FILES_H_
#define HOSTLAYER_DATA_CACHE_FILES_H_

#include "hostlayer.h"

namespace hostlayer {

// Reads the list file into a chain linked from *link and, when headerPath is
// given, the header file into *outHeaderText, as one store left them: under
// the lock the writers take on the list file's directory, taken shared
// (without it where the directory cannot be locked), and from the staged
// files where a killed writer's decided commit left them. RC_FILE_OPEN
// when a writer keeps the lock past the bound, else the codes of
// hostlayer_ParseListFile and hostlayer_GetBinaryBrokerFile. What was read
// before a failure stays for the caller to free.
ResultCode ReadCacheFiles(void *heap, const char *headerPath, const char *listPath,
                          FileEntry **link, char **outHeaderText);

}  // namespace hostlayer

#endif  // HOSTLAYER_DATA_CACHE_FILES_H_
