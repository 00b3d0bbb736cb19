// Directory enumeration: the entries of one directory, one at a time, each
// sorted into directory, header file, data file or other.
#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include "core/trace.h"
#include "hostlayer.h"

namespace hostlayer {
namespace {

bool IsDotOrDotDot(const char *name) {
  return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// A directory wins over the name, and the name decides whenever stat fails
// (a dangling link named a.dat is a data file). Regular files are not asked
// for: anything else with the right ending counts by its name.
EntryKind KindOf(const char *fullPath, const char *name) {
  struct stat info;
  if (stat(fullPath, &info) == 0 && (info.st_mode & 0xF000) == 0x4000) return ENTRY_DIRECTORY;
  size_t length = strlen(name);
  if (length <= 4) return ENTRY_OTHER;
  const char *ending = name + length - 4;
  if (strcasecmp(ending, ".hdr") == 0) return ENTRY_HEADER;
  if (strcasecmp(ending, ".dat") == 0) return ENTRY_DATA;
  return ENTRY_OTHER;
}

char *CopyName(void *heap, const char *name) {
  auto size = static_cast<uint32_t>(strlen(name)) + 1;
  auto *copy = static_cast<char *>(hostlayer_heap_Malloc(heap, size));
  if (copy != nullptr) memcpy(copy, name, size);
  return copy;
}

// A directory that cannot be opened counts as absent, except when the
// process ran out of memory or descriptors: a scan must not take that for a
// missing directory and report a short registry as a success.
ResultCode OpenDirFailure(int error) {
  switch (error) {
    case ENOMEM: return RC_OUT_OF_MEMORY;
    case EMFILE:
    case ENFILE: return RC_SYSTEM;
    default: return RC_NOT_FOUND;
  }
}

}  // namespace
}  // namespace hostlayer

extern "C" HOSTLAYER_API ResultCode hostlayer_find_Open(DataClass *, void *heap, const char *path,
                                                        char **outName, EntryKind *outKind,
                                                        FindHandle **outHandle) {
  if (path == nullptr || path[0] == '\0' || outHandle == nullptr) return RC_FIND_ARG;
  *outName = nullptr;
  *outKind = ENTRY_OTHER;
  *outHandle = nullptr;
  DIR *dir = opendir(path);
  if (dir == nullptr) {
    ResultCode failure = hostlayer::OpenDirFailure(errno);
    hostlayer::TraceFailure("hostlayer_find_Open", failure, hostlayer::TraceText("dir", path),
                            hostlayer::TraceErrno(errno));
    return failure;
  }
  auto *handle = static_cast<FindHandle *>(hostlayer_heap_Malloc(heap, sizeof(FindHandle)));
  if (handle == nullptr) {
    closedir(dir);
    return RC_OUT_OF_MEMORY;
  }
  handle->heap = heap;
  handle->dirPath = path;
  handle->dir = dir;
  ResultCode rc = hostlayer_find_Next(handle, outName, outKind);
  if (rc != RC_OK) {
    hostlayer_find_Close(handle);
    return rc;
  }
  *outHandle = handle;
  return RC_OK;
}

extern "C" HOSTLAYER_API ResultCode hostlayer_find_Next(FindHandle *handle, char **outName,
                                                        EntryKind *outKind) {
  if (handle == nullptr) return RC_FIND_ARG;
  *outName = nullptr;
  *outKind = ENTRY_OTHER;
  // A failed readdir cannot be told from the end of the directory.
  struct dirent *entry;
  do {
    entry = readdir(static_cast<DIR *>(handle->dir));
    if (entry == nullptr) return RC_NOT_FOUND;
  } while (hostlayer::IsDotOrDotDot(entry->d_name));

  char *fullPath = hostlayer_CombinePath(handle->heap, handle->dirPath, entry->d_name);
  if (fullPath == nullptr) return RC_OUT_OF_MEMORY;  // the entry is consumed
  *outKind = hostlayer::KindOf(fullPath, entry->d_name);
  hostlayer_heap_Free(handle->heap, fullPath);

  *outName = hostlayer::CopyName(handle->heap, entry->d_name);
  return *outName != nullptr ? RC_OK : RC_OUT_OF_MEMORY;
}

extern "C" HOSTLAYER_API ResultCode hostlayer_find_Close(FindHandle *handle) {
  if (handle == nullptr) return RC_FIND_ARG;
  int closed = closedir(static_cast<DIR *>(handle->dir));
  if (closed != 0) {
    hostlayer::TraceFailure("hostlayer_find_Close", RC_SYSTEM,
                            hostlayer::TraceText("dir", handle->dirPath),
                            hostlayer::TraceErrno(errno));
  }
  hostlayer_heap_Free(handle->heap, handle);  // gone whether or not closedir worked
  return closed == 0 ? RC_OK : RC_SYSTEM;
}

// An empty directory adds no separator, so the name stays relative instead
// of becoming a path from the root.
extern "C" HOSTLAYER_API char *hostlayer_CombinePath(void *heap, const char *directory,
                                                     const char *name) {
  size_t directoryLength = strlen(directory);
  size_t nameLength = strlen(name);
  auto size = static_cast<uint32_t>(directoryLength + nameLength + 2);
  auto *path = static_cast<char *>(hostlayer_heap_Malloc(heap, size));
  if (path == nullptr) return nullptr;
  memcpy(path, directory, directoryLength);
  size_t at = directoryLength;
  if (directoryLength != 0 && !hostlayer::IsSeparator(directory[directoryLength - 1])) {
    path[at++] = '/';
  }
  memcpy(path + at, name, nameLength + 1);
  return path;
}
