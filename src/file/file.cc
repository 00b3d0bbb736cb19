// The stdio file primitives: open, read, write, seek, size, flush and close,
// reporting result codes instead of errno.
#include "file/file.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include "core/trace.h"
#include "hostlayer.h"

namespace hostlayer {
namespace {

// Sizes and positions are signed 32-bit at the boundary. A wider long (on a
// 64-bit build) that does not fit counts as a failed reading, as the 32-bit
// target's ftell fails on it.
bool FitsInt32(long value) {
  // Compared as unsigned once known not negative, which holds for a 32-bit
  // long and a 64-bit one alike.
  return value >= 0 && static_cast<unsigned long>(value) <= static_cast<unsigned long>(INT32_MAX);
}

// A stream on a regular file: a directory opened for reading is not one.
bool IsRegularFile(FILE *stream) {
  struct stat info;
  return fstat(fileno(stream), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

bool ReadStreamSize(FILE *stream, int32_t *outSize) {
  long saved = ftell(stream);
  if (!FitsInt32(saved)) return false;
  if (fseek(stream, 0, SEEK_END) != 0) return false;
  long end = ftell(stream);
  if (!FitsInt32(end)) return false;
  if (fseek(stream, saved, SEEK_SET) != 0) return false;
  *outSize = static_cast<int32_t>(end);
  return true;
}

}  // namespace hostlayer

extern "C" HOSTLAYER_API ResultCode hostlayer_file_Open(DataClass *, void *, const char *path,
                                                        const char *mode, FILE **out) {
  *out = fopen(path, mode);
  if (*out != nullptr) return RC_OK;
  hostlayer::TraceFailure("hostlayer_file_Open", RC_FILE_OPEN, hostlayer::TraceText("path", path),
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
      hostlayer::TraceFailure("hostlayer_file_OpenUTF8", rc, hostlayer::TraceText("path", path),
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

// Only a regular file whose size was read as 0 is deleted: a directory also
// opens for reading on this platform, and a size that cannot be read is no
// proof of an empty file.
extern "C" HOSTLAYER_API int32_t hostlayer_CheckFileExists(DataClass *data, void *heap,
                                                           const char *path) {
  FILE *stream = nullptr;
  if (hostlayer_file_Open(data, heap, path, "rb", &stream) != RC_OK) return 0;
  int32_t size = 0;
  bool sized = hostlayer::ReadStreamSize(stream, &size);
  bool regular = hostlayer::IsRegularFile(stream);
  hostlayer_file_Close(stream);
  if (!sized || !regular) return 0;
  if (size != 0) return 1;
  hostlayer_file_DeleteFile(data, path);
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
