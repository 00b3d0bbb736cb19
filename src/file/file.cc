// The stdio file primitives: open, read, write, seek, size, flush and close,
// reporting result codes instead of errno.
#include "file/file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/monotonic_clock.h"
#include "core/trace.h"
#include "hostlayer.h"

namespace hostlayer {
namespace {

// Sizes and positions are signed 32-bit at the boundary.
bool FitsInt32(off_t value) { return value >= 0 && value <= static_cast<off_t>(INT32_MAX); }

// A sibling name keeps at most this much of the name it stands beside, so
// that it stays within the length a directory entry may have.
constexpr size_t kMaxBaseKept = 200;
// "." + "." + 8 hex digits + NUL around the kept name.
constexpr size_t kSiblingExtra = 11;

// A value that differs between processes and between calls.
uint32_t NameSeed(int attempt) {
  uint64_t mixed = static_cast<uint64_t>(MonotonicNs()) ^ (static_cast<uint64_t>(getpid()) << 20) ^
                   static_cast<uint64_t>(attempt);
  mixed *= 0x9E3779B97F4A7C15ull;
  return static_cast<uint32_t>(mixed >> 32);
}

// Moves the empty file at path aside under a fresh name and deletes it there
// if it is still the file that was examined; a file that took its place in
// the meantime is put back. Without an exclusive rename the path is compared
// right before the delete.
void DeleteIfStillSame(void *heap, const char *path, dev_t device, ino_t inode) {
  char *aside = NewSiblingName(heap, path);
  if (aside == nullptr) return;
  bool moved = false;
  for (int attempt = 0; attempt < kMaxSiblingTries; ++attempt) {
    NextSiblingName(aside, attempt);
    if (renameat2(AT_FDCWD, path, AT_FDCWD, aside, RENAME_NOREPLACE) == 0) {
      moved = true;
      break;
    }
    if (errno != EEXIST) break;
  }
  struct stat info;
  if (moved) {
    if (lstat(aside, &info) == 0 && info.st_dev == device && info.st_ino == inode) {
      unlink(aside);
    } else {
      // Should a third file hold the path by now, both are kept, this one aside.
      (void)renameat2(AT_FDCWD, aside, AT_FDCWD, path, RENAME_NOREPLACE);
    }
  } else if (errno == EINVAL && lstat(path, &info) == 0 && info.st_dev == device &&
             info.st_ino == inode) {
    unlink(path);
  }
  hostlayer_heap_Free(heap, aside);
}

}  // namespace

bool ReadStreamSize(FILE *stream, int32_t *outSize) {
  // A directory's end is whatever its file system makes of it (the largest
  // offset on ext4, an error on tmpfs): it has no size.
  struct stat info;
  if (fstat(fileno(stream), &info) == 0 && S_ISDIR(info.st_mode)) return false;
  off_t saved = ftello(stream);
  if (!FitsInt32(saved)) return false;
  if (fseeko(stream, 0, SEEK_END) != 0) return false;
  off_t end = ftello(stream);
  // Put back also when the end cannot be used, so that a failed query does
  // not move the stream.
  bool back = fseeko(stream, saved, SEEK_SET) == 0;
  if (!back || !FitsInt32(end)) return false;
  *outSize = static_cast<int32_t>(end);
  return true;
}

RegularOpen OpenRegularFile(const char *path, bool update, RegularFile *out) {
  out->fd = -1;
  out->size = 0;
  int fd = open(path, (update ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return RegularOpen::kCannotOpen;
  struct stat info;
  RegularOpen found = RegularOpen::kOpened;
  if (fstat(fd, &info) != 0) {
    found = RegularOpen::kCannotOpen;
  } else if (!S_ISREG(info.st_mode)) {
    found = RegularOpen::kNotRegular;
  } else if (!FitsInt32(info.st_size)) {
    found = RegularOpen::kTooBig;
  } else {
    // Reads of a regular file never wait; the flag is dropped so that the
    // descriptor behaves as an ordinary open's.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) found = RegularOpen::kCannotOpen;
  }
  if (found != RegularOpen::kOpened) {
    int error = errno;
    close(fd);
    // The reason a trace line gives: the system's, or none of its own.
    if (found == RegularOpen::kNotRegular) error = S_ISDIR(info.st_mode) ? EISDIR : 0;
    if (found == RegularOpen::kTooBig) error = EOVERFLOW;
    errno = error;
    return found;
  }
  out->fd = fd;
  out->size = static_cast<int32_t>(info.st_size);
  out->device = info.st_dev;
  out->inode = info.st_ino;
  return found;
}

TraceField OpenFailureReason(int error) {
  return error != 0 ? TraceErrno(error) : TraceText(trace_key::kReason, "not a regular file");
}

ResultCode OpenFileToRead(const char *path, FILE **outStream, int32_t *outSize) {
  *outStream = nullptr;
  RegularFile file;
  switch (OpenRegularFile(path, false, &file)) {
    case RegularOpen::kOpened:
      break;
    case RegularOpen::kTooBig:
      return RC_READ;
    default:
      return RC_FILE_OPEN;
  }
  FILE *stream = fdopen(file.fd, "rb");
  if (stream == nullptr) {
    close(file.fd);
    return RC_FILE_OPEN;
  }
  *outStream = stream;
  *outSize = file.size;
  return RC_OK;
}

// Only "/" counts: the path goes to the system, where "\" is a byte of a
// file name.
size_t DirectoryLength(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash == nullptr ? 0 : static_cast<size_t>(slash - path) + 1;
}

char *NewSiblingName(void *heap, const char *path) {
  size_t directory = DirectoryLength(path);
  const char *base = path + directory;
  size_t baseKept = strnlen(base, kMaxBaseKept);
  size_t dot = base[0] == '.' ? 0 : 1;
  size_t size = directory + dot + baseKept + kSiblingExtra - 1;
  auto *name = static_cast<char *>(hostlayer_heap_Malloc(heap, static_cast<uint32_t>(size)));
  if (name == nullptr) return nullptr;
  memcpy(name, path, directory);
  if (dot != 0) name[directory] = '.';
  memcpy(name + directory + dot, base, baseKept);
  memcpy(name + directory + dot + baseKept, ".00000000", 10);
  return name;
}

void NextSiblingName(char *name, int attempt) {
  char *suffix = name + strlen(name) - 8;
  snprintf(suffix, 9, "%08x", static_cast<unsigned>(NameSeed(attempt)));
}

}  // namespace hostlayer

extern "C" HOSTLAYER_API ResultCode hostlayer_file_Open(DataClass *, void *, const char *path,
                                                        const char *mode, FILE **out) {
  *out = fopen(path, mode);
  if (*out != nullptr) return RC_OK;
  hostlayer::TraceFailure("hostlayer_file_Open", RC_FILE_OPEN, hostlayer::TraceText(hostlayer::trace_key::kPath, path),
                          hostlayer::TraceErrno(errno));
  return RC_FILE_OPEN;
}

extern "C" HOSTLAYER_API ResultCode hostlayer_file_OpenUTF8(DataClass *, void *heap,
                                                            const char *path, const char *mode,
                                                            FILE **out) {
  PLATFORM_TCHAR *pathCopy = nullptr;
  PLATFORM_TCHAR *modeCopy = nullptr;
  ResultCode rc = hostlayer_UTF8_to_PLATFORM_TCHAR(&pathCopy, path, heap);
  if (rc != RC_OK) return rc;
  rc = hostlayer_UTF8_to_PLATFORM_TCHAR(&modeCopy, mode, heap);
  if (rc == RC_OK) {
    *out = fopen(pathCopy, modeCopy);
    rc = *out != nullptr ? RC_OK : RC_FILE_OPEN;
    if (rc != RC_OK) {
      hostlayer::TraceFailure("hostlayer_file_OpenUTF8", rc, hostlayer::TraceText(hostlayer::trace_key::kPath, path),
                              hostlayer::TraceErrno(errno));
    }
  }
  hostlayer_heap_Free(heap, pathCopy);
  if (modeCopy != nullptr) hostlayer_heap_Free(heap, modeCopy);
  return rc;
}

extern "C" HOSTLAYER_API ResultCode hostlayer_file_DeleteFile(DataClass *, const char *path) {
  remove(path);  // a failure is not reported
  return RC_OK;
}

// Only a regular file whose size is 0 is deleted, and only while its path
// still names it: a directory also opens for reading on this platform, a
// size that cannot be read is no proof of an empty file, and a file put in
// its place meanwhile is someone else's.
extern "C" HOSTLAYER_API int32_t hostlayer_CheckFileExists(DataClass *, void *heap,
                                                           const char *path) {
  hostlayer::RegularFile file;
  if (hostlayer::OpenRegularFile(path, false, &file) != hostlayer::RegularOpen::kOpened) return 0;
  close(file.fd);
  if (file.size != 0) return 1;
  hostlayer::DeleteIfStillSame(heap, path, file.device, file.inode);
  return 0;
}

extern "C" HOSTLAYER_API int32_t hostlayer_file_Read(void *buffer, uint32_t itemSize,
                                                     uint32_t itemCount, FILE *stream) {
  size_t items = fread(buffer, itemSize, itemCount, stream);
  if (items != 0) return static_cast<int32_t>(items);
  if (ferror(stream) == 0) return 0;
  hostlayer::TraceFailure("hostlayer_file_Read", RC_READ, hostlayer::TraceErrno(errno));
  return -1;
}

extern "C" HOSTLAYER_API uint32_t hostlayer_file_Write(const void *data, uint32_t itemSize,
                                                       uint32_t itemCount, FILE *stream) {
  size_t items = fwrite(data, itemSize, itemCount, stream);
  if (items != itemCount && itemSize != 0) {
    hostlayer::TraceFailure("hostlayer_file_Write", RC_WRITE, hostlayer::TraceErrno(errno));
  }
  return static_cast<uint32_t>(items);
}

extern "C" HOSTLAYER_API ResultCode hostlayer_file_Seek(FILE *stream, int32_t offset,
                                                        int32_t origin, int32_t direction) {
  if (static_cast<uint32_t>(origin) > 2u) return RC_INVALID_ARG;
  if (offset < 0) return RC_SEEK;
  // The product wraps in 32 bits, as unsigned arithmetic does.
  auto distance = static_cast<int32_t>(static_cast<uint32_t>(offset) *
                                       static_cast<uint32_t>(direction));
  return fseek(stream, distance, origin) == 0 ? RC_OK : RC_SEEK;
}

extern "C" HOSTLAYER_API int32_t hostlayer_file_GetSize(FILE *stream) {
  int32_t size = 0;
  return hostlayer::ReadStreamSize(stream, &size) ? size : 0;
}

extern "C" HOSTLAYER_API ResultCode hostlayer_file_Error(FILE *stream) {
  return ferror(stream) != 0 ? RC_READ : RC_OK;
}

extern "C" HOSTLAYER_API ResultCode hostlayer_file_Flush(FILE *stream) {
  return fflush(stream) == 0 ? RC_OK : RC_WRITE;
}

extern "C" HOSTLAYER_API ResultCode hostlayer_file_Close(FILE *stream) {
  if (fclose(stream) == 0) return RC_OK;
  hostlayer::TraceFailure("hostlayer_file_Close", RC_FILE_CLOSE, hostlayer::TraceErrno(errno));
  return RC_FILE_CLOSE;
}

// Directories are neither made nor told apart here, and output stays buffered.
extern "C" HOSTLAYER_API ResultCode hostlayer_file_CreateDirectory(DataClass *, const char *) {
  return RC_NOT_SUPPORTED;
}

// The scan presets *outIsDirectory to 1 and reads RC_NOT_SUPPORTED as "a
// directory", so the value must stay unwritten.
extern "C" HOSTLAYER_API ResultCode hostlayer_file_IsDirectory(DataClass *, const char *,
                                                               int32_t *) {
  return RC_NOT_SUPPORTED;
}

extern "C" HOSTLAYER_API ResultCode hostlayer_file_SetUnbufferedOutput(FILE *) {
  return RC_NOT_SUPPORTED;
}
