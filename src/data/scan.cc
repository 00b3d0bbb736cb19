// The directory scan: registers the data files under a list of paths, gathers
// the text of their header files, and unregisters them again.
#include "data/scan.h"

#include "core/trace.h"
#include "file/dir_prefetch.h"
#include "file/file.h"
#include "file/find.h"
#include "registry/registry.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>

#include "hostlayer.h"

namespace hostlayer {
namespace {

// One directory of the current walk path. The chain lives on the stack of the
// recursion, from the innermost directory up to the one the walk began with.
using WalkLevel = DirectoryIdentity;

// What stays the same at every level of one walk.
struct Walk {
  DataClass *data;
  void *heap;
  char **headerSlot;
  int32_t recursive;
  int32_t adding;
  ListBatch *batch;  // the call's changes of the list
  EntryBlocks *blocks;
  DirectoryPrefetch *prefetch;
};

// Whether an open that failed with errno may have lacked a descriptor that a
// reader thread held: the readers are then stopped, so that the open is
// tried again with every descriptor the walk alone would have had.
bool RetryWithoutReaders(const Walk &walk, int error) {
  return (error == EMFILE || error == ENFILE) && walk.prefetch != nullptr && walk.prefetch->Stop();
}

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

// A subdirectory that could not be opened for want of memory or descriptors
// is still no failure when it is a loop back up the walk path: such a
// directory is never entered.
ResultCode FailedOpen(ResultCode rc, const char *path, const WalkLevel *level) {
  WalkLevel self;
  if (IdentifyDirectory(path, &self.device, &self.inode) &&
      OnWalkPath(level, self.device, self.inode)) {
    return RC_OK;
  }
  return rc;
}

// A directory that could not be opened, absorbed (RC_NOT_FOUND: the walk
// goes on without it) or reported; errno holds the system's reason.
void TraceDirectoryOpen(const Walk &walk, ResultCode rc, const char *path) {
  TraceFailure(walk.adding == 1 ? "hostlayer_FindFiles" : "hostlayer_RemoveFiles", rc,
               TraceText(trace_key::kDir, path), TraceErrno(errno));
}

// Appends the whole content of an open file of size bytes to the header
// text. On a short read the text is cut back to what it was.
ResultCode AppendStream(void *heap, char **slot, FILE *file, uint32_t size) {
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

// A header file that is no regular file (a FIFO, a device) is refused at
// once rather than waited on, and one over 2 GiB is RC_READ, never an empty
// text.
ResultCode AppendHeaderFile(const Walk &walk, const char *dirPath, const char *name) {
  char *path = hostlayer_CombinePath(walk.heap, dirPath, name);
  if (path == nullptr) return RC_OUT_OF_MEMORY;
  FILE *file = nullptr;
  int32_t size = 0;
  ResultCode rc = OpenFileToRead(path, &file, &size);
  if (rc == RC_FILE_OPEN && RetryWithoutReaders(walk, errno)) {
    rc = OpenFileToRead(path, &file, &size);
  }
  if (rc != RC_OK) {
    TraceFailure("hostlayer_FindFiles", rc, TraceText(trace_key::kHeader, path), OpenFailureReason(errno));
  } else {
    rc = AppendStream(walk.heap, walk.headerSlot, file, static_cast<uint32_t>(size));
    hostlayer_file_Close(file);
    if (rc != RC_OK) TraceFailure("hostlayer_FindFiles", rc, TraceText(trace_key::kHeader, path));
  }
  hostlayer_heap_Free(walk.heap, path);
  return rc;
}

// Registers the data file of key and fullPath (the entry takes both
// strings over) or unregisters that file (both strings are freed). *link
// moves one entry on after an add when duplicates are not checked, so that
// later adds of this level start nearer the end of the list.
ResultCode ChangeEntry(const Walk &walk, const IdKey &key, char *fullPath, FileEntry ***link) {
  if (walk.adding != 1) {
    // The path picks this file's own entry among others of the same id.
    ResultCode rc = walk.batch->Remove(key, *link, fullPath);
    hostlayer_heap_Free(walk.heap, fullPath);
    hostlayer_heap_Free(walk.heap, const_cast<char *>(key.id));
    return rc;
  }
  ResultCode rc = walk.batch->AddOrCount(fullPath, key, *link);
  if (rc == RC_OK && walk.data->checkDuplicates == 0) *link = &(**link)->next;
  return rc;
}

// ChangeEntry for a data file whose entry a reader made (both strings in
// it): an add links the entry itself, a removal frees it.
ResultCode ChangeMadeEntry(const Walk &walk, FileEntry *file, const IdKey &key,
                           FileEntry ***link) {
  if (walk.adding != 1) {
    char *fullPath = file->fullPath;
    hostlayer_heap_Free(walk.heap, file);
    return ChangeEntry(walk, key, fullPath, link);
  }
  ResultCode rc = walk.batch->LinkOrCount(file, key, *link);
  if (rc == RC_OK && walk.data->checkDuplicates == 0) *link = &(**link)->next;
  return rc;
}

ResultCode HandleDataFile(const Walk &walk, const char *dirPath, const char *name,
                          FileEntry ***link) {
  char *id = hostlayer_CopyToChar(walk.heap, name);
  if (id == nullptr) return RC_OUT_OF_MEMORY;
  hostlayer_data_BuildBrokerIdFromFilename(id, id);
  // The id's bucket is fetched while the path is made.
  IdKey key = walk.batch->KeyFor(id);
  char *fullPath = hostlayer_CombinePath(walk.heap, dirPath, name);
  if (fullPath == nullptr) {
    hostlayer_heap_Free(walk.heap, id);
    return RC_OUT_OF_MEMORY;
  }
  return ChangeEntry(walk, key, fullPath, link);
}

ResultCode WalkDirectory(const Walk &walk, const char *dirPath, DirectoryReader *reader,
                         FileEntry **link, const WalkLevel *level);

// Enters the subdirectory name of the walked directory (of parent, or,
// for a directory read ahead, of no open reader), whose full path is
// subPath. Its device and inode come from the opened directory; one that is
// already on the walk path is closed again unread.
ResultCode WalkOpenedSubdirectory(const Walk &walk, const DirectoryReader *parent,
                                  const char *name, const char *subPath, bool byPath,
                                  FileEntry **link, const WalkLevel *level) {
  DirectoryReader reader;
  auto open = [&] {
    return parent != nullptr ? OpenSubdirectory(walk.blocks, *parent, name, subPath, byPath, &reader)
                             : OpenDirectory(subPath, walk.blocks, &reader);
  };
  ResultCode rc = open();
  if (rc == RC_SYSTEM && RetryWithoutReaders(walk, errno)) rc = open();
  if (rc != RC_OK) {
    TraceDirectoryOpen(walk, rc, subPath);
    return rc == RC_NOT_FOUND ? RC_OK : FailedOpen(rc, subPath, level);
  }
  if (walk.prefetch != nullptr) walk.prefetch->Opened();
  WalkLevel self;
  if (!IdentifyOpenDirectory(reader, &self.device, &self.inode)) {
    return WalkDirectory(walk, subPath, &reader, link, level);
  }
  if (OnWalkPath(level, self.device, self.inode)) {
    CloseDirectory(&reader);  // read nothing: nothing was lost
    return RC_OK;
  }
  self.parent = level;
  return WalkDirectory(walk, subPath, &reader, link, &self);
}

// A subdirectory opened with no open parent (below a directory read ahead,
// or one that could not be read so) has blocks of its own: the walk's are
// held by the directories open above it.
ResultCode WalkUnparentedSubdirectory(const Walk &walk, const char *subPath, FileEntry **link,
                                      const WalkLevel *level) {
  EntryBlocks own = {walk.heap, nullptr};
  Walk below = walk;
  below.blocks = &own;
  ResultCode rc = WalkOpenedSubdirectory(below, nullptr, nullptr, subPath, true, link, level);
  FreeEntryBlocks(&own);
  return rc;
}

ResultCode WalkSubdirectory(const Walk &walk, const char *dirPath, const DirectoryReader *parent,
                            const char *name, bool byPath, FileEntry **link,
                            const WalkLevel *level) {
  char *subPath = hostlayer_CombinePath(walk.heap, dirPath, name);
  if (subPath == nullptr) return RC_OUT_OF_MEMORY;
  ResultCode rc;
  if (parent == nullptr) {
    rc = WalkUnparentedSubdirectory(walk, subPath, link, level);
  } else {
    rc = WalkOpenedSubdirectory(walk, parent, name, subPath, byPath, link, level);
  }
  hostlayer_heap_Free(walk.heap, subPath);
  return rc;
}

ResultCode HandleEntry(const Walk &walk, const char *dirPath, const DirectoryReader &reader,
                       const char *name, EntryKind kind, bool byPath, FileEntry ***link,
                       const WalkLevel *level) {
  switch (kind) {
    case ENTRY_DIRECTORY:
      if (walk.recursive != 1) return RC_OK;
      return WalkSubdirectory(walk, dirPath, &reader, name, byPath, *link, level);
    case ENTRY_HEADER:
      if (walk.adding != 1 || walk.headerSlot == nullptr) return RC_OK;
      return AppendHeaderFile(walk, dirPath, name);
    case ENTRY_DATA:
      return HandleDataFile(walk, dirPath, name, link);
    default:
      return RC_OK;
  }
}

ResultCode WalkReadDirectory(const Walk &walk, ReadDirectory *directory, FileEntry **link,
                             const WalkLevel *level);

// Once readers run, the rest of a directory the walk is in is read whole
// and its subdirectories handed to them. Memory that runs out there ends
// the walk as an allocation of the first entry left would.
ResultCode WalkRest(const Walk &walk, const char *dirPath, DirectoryReader *reader,
                    FileEntry **link, const WalkLevel *level) {
  ReadDirectory rest = {};
  rest.path = dirPath;
  rest.above = level;
  rest.state = SlotState::kTaken;
  return walk.prefetch->ReadRest(&rest, reader) ? WalkReadDirectory(walk, &rest, link, level)
                                                : RC_OUT_OF_MEMORY;
}

// Reads the open directory at dirPath to its end and closes it. level is the
// walk path down to this directory (this directory included, when it could
// be identified).
ResultCode WalkDirectory(const Walk &walk, const char *dirPath, DirectoryReader *reader,
                         FileEntry **link, const WalkLevel *level) {
  ResultCode loop;
  if (walk.prefetch != nullptr) walk.prefetch->Enter(reader);
  for (;;) {
    if (walk.prefetch != nullptr && walk.prefetch->running() && !reader->askByPath) {
      loop = WalkRest(walk, dirPath, reader, link, level);
      if (loop == RC_OK) loop = RC_NOT_FOUND;  // the end
      break;
    }
    const char *name = nullptr;
    EntryKind kind = ENTRY_OTHER;
    bool byPath = false;
    loop = NextEntry(reader, walk.heap, dirPath, &name, &kind, &byPath);
    if (loop != RC_OK) break;
    loop = HandleEntry(walk, dirPath, *reader, name, kind, byPath, &link, level);
    if (loop != RC_OK) break;
  }
  if (walk.prefetch != nullptr) walk.prefetch->Leave();
  // A failed close is lost behind an earlier failure.
  ResultCode closed = CloseDirectory(reader);
  return loop != RC_NOT_FOUND ? loop : closed;
}

// Enters a subdirectory read ahead whole, or, where it could not be read so,
// opens and walks it as the walk alone would.
ResultCode EnterReadDirectory(const Walk &walk, ReadDirectory *slot, FileEntry **link,
                              const WalkLevel *level) {
  ReadDirectory own;
  ReadDirectory *sub = walk.prefetch->Take(slot, &own);
  ResultCode rc = RC_OK;
  WalkLevel self = {sub->device, sub->inode, level};
  if (sub->identified && OnWalkPath(level, sub->device, sub->inode)) {
    if (sub->block != nullptr) {  // no reader stops short of a loop the walk sees
      walk.prefetch->Stop();
      FreeReadDirectory(walk.heap, sub);
    }
    // read nothing: nothing was lost
  } else if (sub->state != SlotState::kRead) {
    rc = WalkUnparentedSubdirectory(walk, sub->path, link, level);
  } else {
    rc = WalkReadDirectory(walk, sub, link, sub->identified ? &self : level);
  }
  // The slot given up lives in its parent's block, which goes next.
  if (sub != slot) walk.prefetch->Settle(slot);
  return rc;
}

// Registers the entries of a directory read whole, in reading order, and
// frees its block.
ResultCode WalkReadDirectory(const Walk &walk, ReadDirectory *directory, FileEntry **link,
                             const WalkLevel *level) {
  ResultCode rc = RC_OK;
  // The index buckets and the entries of the files a few entries on are
  // fetched while these are linked.
  constexpr uint32_t kAhead = 8;
  auto fetchAhead = [&](uint32_t i) {
    const ReadEntry &ahead = directory->entries[i];
    if (ahead.file != nullptr) walk.batch->FetchForLink(ahead.file, ahead.hash);
  };
  for (uint32_t i = 0; i < kAhead && i < directory->count; ++i) fetchAhead(i);
  for (uint32_t i = 0; i < directory->count && rc == RC_OK; ++i) {
    ReadEntry &entry = directory->entries[i];
    if (i + kAhead < directory->count) fetchAhead(i + kAhead);
    switch (entry.kind) {
      case ENTRY_DATA: {
        FileEntry *file = entry.file;
        entry.file = nullptr;  // handed over
        rc = ChangeMadeEntry(walk, file, IdKey{file->brokerId, entry.hash}, &link);
        break;
      }
      case ENTRY_HEADER:
        if (walk.headerSlot != nullptr) rc = AppendHeaderFile(walk, directory->path, entry.name);
        break;
      case ENTRY_DIRECTORY:
        if (entry.sub == nullptr) {
          rc = WalkSubdirectory(walk, directory->path, nullptr, entry.name, true, link, level);
        } else {
          ReadDirectory *sub = entry.sub;
          entry.sub = nullptr;
          rc = EnterReadDirectory(walk, sub, link, level);
        }
        break;
      default:
        break;
    }
  }
  // What the walk did not reach may still be read below: the readers stop
  // before it is freed.
  if (rc != RC_OK) walk.prefetch->Stop();
  FreeReadDirectory(walk.heap, directory);
  return rc == RC_OK && directory->closeFailed ? RC_SYSTEM : rc;
}

// Opens and walks the first directory of a walk.
ResultCode WalkTop(const Walk &walk, const char *dirPath, FileEntry **link) {
  if (dirPath == nullptr) return RC_INVALID_ARG;
  if (dirPath[0] == '\0') return RC_FIND_ARG;
  DirectoryReader reader;
  ResultCode rc = OpenDirectory(dirPath, walk.blocks, &reader);
  if (rc != RC_OK) {
    TraceDirectoryOpen(walk, rc, dirPath);
    return rc == RC_NOT_FOUND ? RC_OK : rc;
  }
  // Only a recursive walk can come back to a directory it is inside.
  WalkLevel self;
  if (walk.prefetch != nullptr) walk.prefetch->Opened();
  if (walk.recursive == 1 && IdentifyOpenDirectory(reader, &self.device, &self.inode)) {
    self.parent = nullptr;
    return WalkDirectory(walk, dirPath, &reader, link, &self);
  }
  return WalkDirectory(walk, dirPath, &reader, link, nullptr);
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
                   FileEntry **link, int32_t recursive, ListBatch *batch) {
  bool isDirectory = true;
  ResultCode rc = AskDirectory(data, path, &isDirectory);
  if (rc != RC_OK) return rc;
  if (isDirectory) {
    return hostlayer_WalkDir(data, heap, path, headerSlot, link, recursive, 1, batch);
  }

  char *id = nullptr;
  char *fullPath = nullptr;
  rc = hostlayer_BuildBrokerIdFromFullPath(heap, path, &id, &fullPath);
  if (rc != RC_OK) return rc;
  return batch->AddOrCount(fullPath, KeyOf(id), link);
}

ResultCode RemovePath(DataClass *data, void *heap, const char *path, FileEntry **link,
                      int32_t recursive, ListBatch *batch) {
  bool isDirectory = true;
  ResultCode rc = AskDirectory(data, path, &isDirectory);
  if (rc != RC_OK) return rc;
  if (isDirectory) return hostlayer_WalkDir(data, heap, path, nullptr, link, recursive, 0, batch);

  char *id = nullptr;
  rc = hostlayer_BuildBrokerIdFromFullPath(heap, path, &id, nullptr);
  if (rc != RC_OK) return rc;
  rc = batch->Remove(KeyOf(id), link, path);
  hostlayer_heap_Free(heap, id);
  return rc;
}

}  // namespace

ResultCode hostlayer_WalkDir(DataClass *data, void *heap, const char *dirPath, char **headerSlot,
                             FileEntry **link, int32_t recursive, int32_t adding,
                             ListBatch *batch, ReadAhead *readAhead) {
  if (batch == nullptr) {
    ListBatch walked(data, link, ListBatch::Kind::kChange);
    return hostlayer_WalkDir(data, heap, dirPath, headerSlot, link, recursive, adding, &walked,
                             readAhead);
  }
  // Only a walk into subdirectories has directories to read ahead.
  ReadAhead settings = {1, 0, 0, 0, 0};
  if (recursive == 1) {
    settings = readAhead != nullptr ? *readAhead
                                    : ReadAhead{ScanThreadsOf(data), kStartReadersAfter,
                                                kStartReadersAfterMicros, 0, 0};
  }
  EntryBlocks blocks = {heap, nullptr};
  ResultCode rc;
  if (settings.threads == 1) {
    const Walk walk = {data, heap, headerSlot, recursive, adding, batch, &blocks, nullptr};
    rc = WalkTop(walk, dirPath, link);
    if (readAhead != nullptr) readAhead->started = readAhead->delivered = 0;
  } else {
    DirectoryPrefetch prefetch(heap, settings.threads, settings.startAfter,
                               settings.startAfterMicros, adding == 1);
    const Walk walk = {data, heap, headerSlot, recursive, adding, batch, &blocks, &prefetch};
    rc = WalkTop(walk, dirPath, link);
    prefetch.Stop();  // every reader joined before the call returns
    if (readAhead != nullptr) {
      readAhead->started = prefetch.started();
      readAhead->delivered = prefetch.delivered();
    }
  }
  FreeEntryBlocks(&blocks);
  return rc;
}

}  // namespace hostlayer

namespace hostlayer {

ResultCode FindFilesWith(ListBatch *batch, DataClass *data, void *heap, uint16_t pathCount,
                         const char **paths, char **headerSlot, FileEntry **link,
                         int32_t recursive) {
  ResultCode rc = RC_OK;
  for (uint16_t i = 0; i < pathCount && rc == RC_OK; ++i) {
    rc = AddPath(data, heap, paths[i], headerSlot, link, recursive, batch);
  }
  return rc;
}

ResultCode RemoveFilesWith(ListBatch *batch, DataClass *data, void *heap, uint16_t pathCount,
                           const char **paths, FileEntry **link, int32_t recursive) {
  ResultCode rc = RC_OK;
  for (uint16_t i = 0; i < pathCount && rc == RC_OK; ++i) {
    rc = RemovePath(data, heap, paths[i], link, recursive, batch);
  }
  return rc;
}

}  // namespace hostlayer

extern "C" HOSTLAYER_API ResultCode hostlayer_FindFiles(DataClass *data, void *heap,
                                                        uint16_t pathCount, const char **paths,
                                                        char **headerSlot, FileEntry **link,
                                                        int32_t recursive) {
  if (pathCount == 0 || link == nullptr) return RC_INVALID_ARG;
  // A text the slot held before is the caller's to keep.
  if (headerSlot != nullptr) *headerSlot = nullptr;
  hostlayer::ListBatch batch(data, link, hostlayer::ListBatch::Kind::kScan, heap);
  return hostlayer::FindFilesWith(&batch, data, heap, pathCount, paths, headerSlot, link,
                                  recursive);
}

extern "C" HOSTLAYER_API ResultCode hostlayer_RemoveFiles(DataClass *data, void *heap,
                                                          uint16_t pathCount, const char **paths,
                                                          FileEntry **link, int32_t recursive) {
  if (pathCount == 0 || link == nullptr) return RC_INVALID_ARG;
  hostlayer::ListBatch batch(data, link, hostlayer::ListBatch::Kind::kScan, heap);
  return hostlayer::RemoveFilesWith(&batch, data, heap, pathCount, paths, link, recursive);
}
