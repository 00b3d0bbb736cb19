// Internal helpers of the stdio file primitives.
#ifndef HOSTLAYER_FILE_FILE_H_
#define HOSTLAYER_FILE_FILE_H_

#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include "core/trace.h"
#include "hostlayer.h"

namespace hostlayer {

// Reads the size of an open stream and puts the stream back where it was,
// also when the size cannot be read. False when a step fails or when the
// position or the size does not fit in a signed 32-bit value.
bool ReadStreamSize(FILE *stream, int32_t *outSize);

// What opening a file that the layer reads by itself found.
enum class RegularOpen {
  kOpened,      // a regular file whose size fits in a signed 32-bit value
  kCannotOpen,  // missing, not permitted, or no descriptor or memory left
  kNotRegular,  // a directory, FIFO, device or socket: refused at once
  kTooBig,      // a regular file over 2 GiB, which the 32-bit sizes cannot carry
};

// A regular file opened for reading.
struct RegularFile {
  int fd;        // -1 unless kOpened; the caller closes it
  int32_t size;  // its size when opened
  dev_t device;  // its identity, for telling it from a file put in its place
  ino_t inode;
};

// Opens path for reading (for update too when update is set) without ever
// waiting: the open does not block on a FIFO or a device, and the type and
// size are taken from the open descriptor, so nothing can be swapped in
// between. The one rule for every file the layer reads by itself.
RegularOpen OpenRegularFile(const char *path, bool update, RegularFile *out);

// The same as an "rb" stdio stream, for the readers that read a file whole
// (the cache files, the header files of a scan). RC_OK; RC_FILE_OPEN when
// it cannot be opened or is no regular file; RC_READ when its size does not
// fit. *outStream is null on failure.
ResultCode OpenFileToRead(const char *path, FILE **outStream, int32_t *outSize);

// The reason a trace line gives for a failed OpenRegularFile or
// OpenFileToRead, from the errno they leave: the system's text, or "not a
// regular file" for a FIFO, a device or a socket.
TraceField OpenFailureReason(int error);

// Length of the directory part of path, its last "/" included; 0 when path
// has no directory part.
size_t DirectoryLength(const char *path);

// A hidden name beside path for a file that takes its place for a while:
// "<directory>.<name>.XXXXXXXX" (no second "." for a name that starts with
// one), as a heap string, or null when memory runs out. NextSiblingName
// writes a fresh 8-digit suffix for each try; uniqueness itself comes from
// an exclusive creation or rename.
char *NewSiblingName(void *heap, const char *path);
void NextSiblingName(char *name, int attempt);

// Tries at a fresh sibling name before giving up.
constexpr int kMaxSiblingTries = 64;

}  // namespace hostlayer

#endif  // HOSTLAYER_FILE_FILE_H_
