// Writing staged bytes into a file in place without ever losing its old
// bytes: they are kept aside first and put back should the write or its
// sync fail.
#ifndef HOSTLAYER_FILE_IN_PLACE_WRITE_H_
#define HOSTLAYER_FILE_IN_PLACE_WRITE_H_

#include "file/replace_file.h"
#include "hostlayer.h"

namespace hostlayer {

// Opens the target for update, copies its old bytes into an anonymous
// memory file and reserves room for the staged bytes, so that a full file
// system fails here, before a byte of the target changes. Where the file
// system cannot reserve (EOPNOTSUPP), the write itself takes the room,
// the old bytes being safe by then. RC_OK; RC_FILE_OPEN when the target
// cannot be opened for reading and writing; RC_WRITE when the old bytes
// cannot be kept or the room is refused; RC_OUT_OF_MEMORY. *error gets the
// reason of a failure; on failure nothing stays open.
ResultCode PrepareInPlace(void *heap, const char *target, int staged, InPlaceWrite *out,
                          int *error);

// Writes the staged bytes over the target, cuts it to their size and syncs
// it; on failure the old bytes are put back (and synced). RC_OK, RC_WRITE,
// RC_FILE_CLOSE (the sync), RC_OUT_OF_MEMORY.
ResultCode WriteInPlace(void *heap, int staged, InPlaceWrite *write, int *error);

// Puts the old bytes back after a write that succeeded, for a commit whose
// other part failed.
void RestoreInPlace(void *heap, InPlaceWrite *write);

// Closes the target and lets the old bytes go.
void ReleaseInPlace(InPlaceWrite *write);

}  // namespace hostlayer

#endif  // HOSTLAYER_FILE_IN_PLACE_WRITE_H_
