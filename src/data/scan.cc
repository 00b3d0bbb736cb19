// The directory scan: registers the data files under a list of paths, gathers
// the text of their header files, and unregisters them again.
#include "data/scan.h"

#include "core/trace.h"
#include "data/file_list.h"
#include "data/id_index.h"

#include <stdint.h>
#include <string.h>
#include <sys/stat.h>

#include "hostlayer.h"

namespace hostlayer {
namespace {

// One directory of the current walk path. The chain lives on the stack of the
// recursion, from the innermost directory up to the one the walk began with.
struct WalkLevel {
  dev_t device;
  ino_t inode;
  const WalkLevel *parent;
};

// What stays the same at every level of one walk.
struct Walk {
  DataClass *data;
  void *heap;
  char **headerSlot;
  int32_t recursive;
  int32_t adding;
  IdIndex *index;  // the call's id index, or null
};

bool OnWalkPath(const WalkLevel *level, dev_t device, ino_t inode) {
  for (; level != nullptr; level = level->parent) {
    if (level->device == device && level->inode == inode) return true;
  }
  return false;
}

// Kept out of the recursive frame, which then holds no struct stat.
__attribute__((noinline)) bool IdentifyDirectory(const char *path, dev_t *device, ino_t *inode) {
  struct stat info;
  if (stat(path, &info) != 0) return false;
  *device = info.st_dev;
  *inode = info.st_ino;
  return true;
}

// Appends the whole content of an open file to the header text. On a short
// read the text is cut back to what it was.
ResultCode AppendStream(void *heap, char **slot, FILE *file) {
  uint32_t size = static_cast<uint32_t>(hostlayer_file_GetSize(file));
  uint32_t oldLength = 0;
  char *text;
  if (*slot == nullptr) {
    text = static_cast<char *>(hostlayer_heap_Calloc(heap, size + 1, 1));
  } else {
    oldLength = static_cast<uint32_t>(strlen(*slot));
    uint64_t needed = static_cast<uint64_t>(oldLength) + size + 1;
    if (needed > UINT32_MAX) return RC_OUT_OF_MEMORY;
    text = static_cast<char *>(hostlayer_heap_Realloc(heap, *slot, static_cast<uint32_t>(needed)));
  }
  if (text == nullptr) return RC_OUT_OF_MEMORY;
  *slot = text;
  int32_t got = hostlayer_file_Read(text + oldLength, 1, size, file);
  if (got < 0 || static_cast<uint32_t>(got) != size) {
    text[oldLength] = '\0';
    return RC_READ;
  }
  text[oldLength + size] = '\0';
  return RC_OK;
}

ResultCode AppendHeaderFile(const Walk &walk, const char *dirPath, const char *name) {
  char *path = hostlayer_CombinePath(walk.heap, dirPath, name);
  if (path == nullptr) return RC_OUT_OF_MEMORY;
  FILE *file = nullptr;
  ResultCode rc = hostlayer_file_Open(walk.data, walk.heap, path, "rb", &file);
  if (rc == RC_OK) {
    rc = AppendStream(walk.heap, walk.headerSlot, file);
    hostlayer_file_Close(file);
  }
  if (rc != RC_OK) TraceFailure("hostlayer_FindFiles", rc, TraceText("header", path));
  hostlayer_heap_Free(walk.heap, path);
  return rc;
}

// Registers or unregisters one data file. *link moves one entry on after an
// add when duplicates are not checked, so that later adds of this level start
// nearer the end of the list.
ResultCode HandleDataFile(const Walk &walk, const char *dirPath, const char *name,
                          FileEntry ***link) {
  char *id = hostlayer_CopyToChar(walk.heap, name);
  if (id == nullptr) return RC_OUT_OF_MEMORY;
  hostlayer_data_BuildBrokerIdFromFilename(id, id);

  if (walk.adding != 1) {
    ResultCode rc = RemoveFile(walk.data, id, *link, walk.index);
    hostlayer_heap_Free(walk.heap, id);
    return rc;
  }
  char *fullPath = hostlayer_CombinePath(walk.heap, dirPath, name);
  if (fullPath == nullptr) {
    hostlayer_heap_Free(walk.heap, id);
    return RC_OUT_OF_MEMORY;
  }
  ResultCode rc = AddFile(walk.data, fullPath, id, *link, walk.index);
  if (rc == ADD_ALREADY_PRESENT) {
    hostlayer_heap_Free(walk.heap, id);
    hostlayer_heap_Free(walk.heap, fullPath);
    return RC_OK;
  }
  if (rc == RC_OK && walk.data->checkDuplicates == 0) *link = &(**link)->next;
  return rc;
}

ResultCode WalkDirectory(const Walk &walk, const char *dirPath, FileEntry **link,
                         const WalkLevel *parent);

ResultCode HandleEntry(const Walk &walk, const char *dirPath, const char *name, EntryKind kind,
                       FileEntry ***link, const WalkLevel *level) {
  switch (kind) {
    case ENTRY_DIRECTORY: {
      if (walk.recursive != 1) return RC_OK;
      char *subPath = hostlayer_CombinePath(walk.heap, dirPath, name);
      if (subPath == nullptr) return RC_OUT_OF_MEMORY;
      ResultCode rc = WalkDirectory(walk, subPath, *link, level);
      hostlayer_heap_Free(walk.heap, subPath);
      return rc;
    }
    case ENTRY_HEADER:
      if (walk.adding != 1 || walk.headerSlot == nullptr) return RC_OK;
      return AppendHeaderFile(walk, dirPath, name);
    case ENTRY_DATA:
      return HandleDataFile(walk, dirPath, name, link);
    default:
      return RC_OK;
  }
}

ResultCode WalkDirectory(const Walk &walk, const char *dirPath, FileEntry **link,
                         const WalkLevel *parent) {
  if (dirPath == nullptr) return RC_INVALID_ARG;

  // Only a recursive walk can come back to a directory it is inside.
  WalkLevel self;
  const WalkLevel *level = parent;
  if (walk.recursive == 1 && IdentifyDirectory(dirPath, &self.device, &self.inode)) {
    if (OnWalkPath(parent, self.device, self.inode)) return RC_OK;
    self.parent = parent;
    level = &self;
  }

  char *name = nullptr;
  EntryKind kind = ENTRY_OTHER;
  FindHandle *handle = nullptr;
  ResultCode rc = hostlayer_find_Open(walk.data, walk.heap, dirPath, &name, &kind, &handle);
  if (rc != RC_OK) return rc == RC_NOT_FOUND ? RC_OK : rc;

  ResultCode loop;
  for (;;) {
    loop = HandleEntry(walk, dirPath, name, kind, &link, level);
    hostlayer_heap_Free(walk.heap, name);
    name = nullptr;
    if (loop != RC_OK) break;
    loop = hostlayer_find_Next(handle, &name, &kind);
    if (loop != RC_OK) break;
  }
  ResultCode result = loop == RC_NOT_FOUND ? RC_OK : loop;
  ResultCode closed = hostlayer_find_Close(handle);
  if (result != RC_OK) return result;
  return closed == RC_NOT_FOUND ? RC_OK : closed;
}

// The directory query of this platform cannot answer: RC_NOT_SUPPORTED means
// a directory. *isDirectory is 1 for a directory.
ResultCode AskDirectory(DataClass *data, const char *path, bool *isDirectory) {
  int32_t answer = 1;
  ResultCode rc = hostlayer_file_IsDirectory(data, path, &answer);
  if (rc == RC_NOT_SUPPORTED) {
    *isDirectory = true;
    return RC_OK;
  }
  *isDirectory = answer == 1;
  return rc;
}

ResultCode AddPath(DataClass *data, void *heap, const char *path, char **headerSlot,
                   FileEntry **link, int32_t recursive, IdIndex *index) {
  bool isDirectory = true;
  ResultCode rc = AskDirectory(data, path, &isDirectory);
  if (rc != RC_OK) return rc;
  if (isDirectory) {
    return hostlayer_WalkDir(data, heap, path, headerSlot, link, recursive, 1, index);
  }

  char *id = nullptr;
  char *fullPath = nullptr;
  rc = hostlayer_BuildBrokerIdFromFullPath(heap, path, &id, &fullPath);
  if (rc != RC_OK) return rc;
  rc = AddFile(data, fullPath, id, link, index);
  if (rc == ADD_ALREADY_PRESENT) {
    hostlayer_heap_Free(heap, id);
    hostlayer_heap_Free(heap, fullPath);
    rc = RC_OK;
  }
  return rc;
}

ResultCode RemovePath(DataClass *data, void *heap, const char *path, FileEntry **link,
                      int32_t recursive, IdIndex *index) {
  bool isDirectory = true;
  ResultCode rc = AskDirectory(data, path, &isDirectory);
  if (rc != RC_OK) return rc;
  if (isDirectory) return hostlayer_WalkDir(data, heap, path, nullptr, link, recursive, 0, index);

  char *id = nullptr;
  rc = hostlayer_BuildBrokerIdFromFullPath(heap, path, &id, nullptr);
  if (rc != RC_OK) return rc;
  rc = RemoveFile(data, id, link, index);
  hostlayer_heap_Free(heap, id);
  return rc;
}

}  // namespace

ResultCode hostlayer_WalkDir(DataClass *data, void *heap, const char *dirPath, char **headerSlot,
                             FileEntry **link, int32_t recursive, int32_t adding,
                             IdIndex *index) {
  const Walk walk = {data, heap, headerSlot, recursive, adding, index};
  return WalkDirectory(walk, dirPath, link, nullptr);
}

}  // namespace hostlayer

extern "C" HOSTLAYER_API ResultCode hostlayer_FindFiles(DataClass *data, void *heap,
                                                        uint16_t pathCount, const char **paths,
                                                        char **headerSlot, FileEntry **link,
                                                        int32_t recursive) {
  if (pathCount == 0 || link == nullptr) return RC_INVALID_ARG;
  // A text the slot held before is the caller's to keep.
  if (headerSlot != nullptr) *headerSlot = nullptr;
  // Adds that compare no ids only need the end of the list. An index that
  // cannot be allocated leaves every add to the list walk.
  hostlayer::IdIndex index;
  index.Build(heap, link, data->checkDuplicates != 0);
  ResultCode rc = RC_OK;
  for (uint16_t i = 0; i < pathCount && rc == RC_OK; ++i) {
    rc = hostlayer::AddPath(data, heap, paths[i], headerSlot, link, recursive, &index);
  }
  return rc;
}

extern "C" HOSTLAYER_API ResultCode hostlayer_RemoveFiles(DataClass *data, void *heap,
                                                          uint16_t pathCount, const char **paths,
                                                          FileEntry **link, int32_t recursive) {
  if (pathCount == 0 || link == nullptr) return RC_INVALID_ARG;
  hostlayer::IdIndex index;
  index.Build(heap, link, true);
  ResultCode rc = RC_OK;
  for (uint16_t i = 0; i < pathCount && rc == RC_OK; ++i) {
    rc = hostlayer::RemovePath(data, heap, paths[i], link, recursive, &index);
  }
  return rc;
}
