// The one name a cache file is known by: the file its path finally leads to.
#ifndef HOSTLAYER_COMMIT_RESOLVED_PATH_H_
#define HOSTLAYER_COMMIT_RESOLVED_PATH_H_

#include "hostlayer.h"

namespace hostlayer {

// The absolute path of the file path leads to, as a heap string: symbolic
// links followed to the end of their chain (which need not exist), the
// directory made canonical, so that two spellings of one file give one
// name. RC_OK; RC_FILE_OPEN (an empty path, a link that cannot be followed,
// a directory that does not exist; errno says why); RC_OUT_OF_MEMORY.
ResultCode ResolveCachePath(void *heap, const char *path, char **outResolved);

}  // namespace hostlayer

#endif  // HOSTLAYER_COMMIT_RESOLVED_PATH_H_
