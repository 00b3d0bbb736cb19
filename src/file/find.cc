// Directory enumeration: the entries of one directory, one at a time, each
// sorted into directory, header file, data file or other.
#include "file/find.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/heap_string.h"
#include "core/separator.h"
#include "core/trace.h"
#include "hostlayer.h"

namespace hostlayer {
namespace {

// The name decides whenever stat fails (a dangling link named a.dat is a
// data file).
bool StatSaysDirectory(const char *fullPath) {
  struct stat info;
  return stat(fullPath, &info) == 0 && (info.st_mode & 0xF000) == 0x4000;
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

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC;

}  // namespace

bool IsDotOrDotDot(const char *name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

unsigned char EntryTypeOf(mode_t mode) {
  return S_ISLNK(mode) ? DT_LNK : S_ISDIR(mode) ? DT_DIR : DT_REG;
}

bool NeedsSeparator(const char *directory, size_t length) {
  return length != 0 && !IsSeparator(directory[length - 1]);
}

// The size of glibc's own directory stream buffer: a directory of a few
// hundred entries comes in one read.
struct EntryBlock {
  EntryBlock *deeper;
  alignas(8) char bytes[32768];
};

namespace {

// The block at *slot, made when the walk first reaches its depth.
EntryBlock *BlockAt(void *heap, EntryBlock **slot) {
  if (*slot == nullptr) {
    void *block = hostlayer_heap_Malloc(heap, sizeof(EntryBlock));
    if (block == nullptr) return nullptr;
    *slot = static_cast<EntryBlock *>(block);
    (*slot)->deeper = nullptr;
  }
  return *slot;
}

void InitReader(int fd, const char *path, EntryBlock *block, DirectoryReader *out) {
  out->fd = fd;
  out->block = block;
  out->at = 0;
  out->end = 0;
  out->records = 0;
  out->searchable = -1;
  // With a trailing backslash no "/" is added, so the joined paths do not
  // name this directory's entries: they are asked for by those paths.
  size_t length = strlen(path);
  out->askByPath = length != 0 && path[length - 1] == '\\';
}

ResultCode ReaderFromDescriptor(int fd, const char *path, void *heap, EntryBlock **slot,
                                DirectoryReader *out) {
  if (fd < 0) return OpenDirFailure(errno);
  EntryBlock *block = BlockAt(heap, slot);
  if (block == nullptr) {
    close(fd);
    errno = ENOMEM;
    return RC_OUT_OF_MEMORY;
  }
  InitReader(fd, path, block, out);
  return RC_OK;
}

EntryBlock **SlotFor(EntryBlocks *blocks, const DirectoryReader *parent) {
  return parent != nullptr ? &parent->block->deeper : &blocks->first;
}

// The next record of the directory, read block by block; null at the end or
// when a read fails, as readdir gives.
const struct dirent64 *NextRecord(DirectoryReader *reader) {
  if (reader->at >= reader->end) {
    ssize_t got = getdents64(reader->fd, reader->block->bytes, sizeof reader->block->bytes);
    if (got <= 0) return nullptr;
    reader->at = 0;
    reader->end = static_cast<uint32_t>(got);
  }
  const auto *record = reinterpret_cast<const struct dirent64 *>(reader->block->bytes + reader->at);
  reader->at += record->d_reclen;
  ++reader->records;
  return record;
}

// A directory whose path is too long for the system is left out as one that
// cannot be opened is, and traced the same way.
__attribute__((cold, noinline)) void TraceTooLong(const char *dirPath, bool separator,
                                                  const char *name) {
  if (!TraceOn()) return;
  char path[PATH_MAX + NAME_MAX + 2];  // the directory's own path fits PATH_MAX
  snprintf(path, sizeof path, "%s%s%s", dirPath, separator ? "/" : "", name);
  TraceFailure("hostlayer_FindFiles", RC_NOT_FOUND, TraceText(trace_key::kDir, path),
               TraceErrno(ENAMETOOLONG));
}

// Whether stat of the entry's full path would see what the directory says it
// is: the path must fit, and names must be searchable in the directory.
bool FullPathReaches(DirectoryReader *reader, const char *dirPath, const char *name) {
  size_t dirLength = strlen(dirPath);
  bool separator = NeedsSeparator(dirPath, dirLength);
  size_t length = dirLength + (separator ? 1 : 0) + strlen(name);
  if (length >= PATH_MAX) {
    TraceTooLong(dirPath, separator, name);
    return false;
  }
  if (reader->searchable < 0) {
    reader->searchable = faccessat(reader->fd, ".", X_OK, AT_EACCESS) == 0 ? 1 : 0;
  }
  return reader->searchable == 1;
}

// Kept apart so that the walk's recursive frame holds no struct stat.
__attribute__((noinline)) ResultCode EntryIsDirectory(DirectoryReader *reader, void *heap,
                                                      const char *dirPath,
                                                      const struct dirent64 *entry,
                                                      bool *isDirectory, bool *byPath) {
  *isDirectory = false;
  *byPath = reader->askByPath;
  unsigned char type = entry->d_type;
  if (type == DT_UNKNOWN && !*byPath) {
    struct stat info;
    if (fstatat(reader->fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      return RC_OK;  // stat of the full path fails as well
    }
    type = EntryTypeOf(info.st_mode);
  }
  // A link is resolved from the start of its full path, as every later use
  // of the path resolves it (a path can pass too many links on its way).
  if (type == DT_LNK) *byPath = true;
  if (*byPath) {
    char *fullPath = hostlayer_CombinePath(heap, dirPath, entry->d_name);
    if (fullPath == nullptr) return RC_OUT_OF_MEMORY;
    *isDirectory = StatSaysDirectory(fullPath);
    hostlayer_heap_Free(heap, fullPath);
    return RC_OK;
  }
  *isDirectory = type == DT_DIR && FullPathReaches(reader, dirPath, entry->d_name);
  return RC_OK;
}

}  // namespace

// Regular files are not asked for: anything else with the right ending
// counts by its name.
EntryKind KindOf(bool isDirectory, const char *name) {
  if (isDirectory) return ENTRY_DIRECTORY;
  size_t length = strlen(name);
  if (length <= 4) return ENTRY_OTHER;
  const char *ending = name + length - 4;
  if (strcasecmp(ending, ".hdr") == 0) return ENTRY_HEADER;
  if (strcasecmp(ending, ".dat") == 0) return ENTRY_DATA;
  return ENTRY_OTHER;
}

void FreeEntryBlocks(EntryBlocks *blocks) {
  while (blocks->first != nullptr) {
    EntryBlock *deeper = blocks->first->deeper;
    hostlayer_heap_Free(blocks->heap, blocks->first);
    blocks->first = deeper;
  }
}

ResultCode OpenDirectory(const char *path, EntryBlocks *blocks, DirectoryReader *out) {
  return ReaderFromDescriptor(open(path, kDirectoryFlags), path, blocks->heap, &blocks->first,
                              out);
}

ResultCode OpenSubdirectory(EntryBlocks *blocks, const DirectoryReader &parent, const char *name,
                            const char *fullPath, bool byPath, DirectoryReader *out) {
  int fd = byPath || parent.askByPath ? open(fullPath, kDirectoryFlags)
                                      : openat(parent.fd, name, kDirectoryFlags);
  return ReaderFromDescriptor(fd, fullPath, blocks->heap, SlotFor(blocks, &parent), out);
}

bool IdentifyOpenDirectory(const DirectoryReader &reader, dev_t *device, ino_t *inode) {
  struct stat info;
  if (fstat(reader.fd, &info) != 0) return false;
  *device = info.st_dev;
  *inode = info.st_ino;
  return true;
}

ResultCode NextEntry(DirectoryReader *reader, void *heap, const char *dirPath,
                     const char **outName, EntryKind *outKind, bool *outByPath) {
  *outName = nullptr;
  *outKind = ENTRY_OTHER;
  *outByPath = false;
  const struct dirent64 *entry;
  do {
    entry = NextRecord(reader);
    if (entry == nullptr) return RC_NOT_FOUND;
  } while (IsDotOrDotDot(entry->d_name));
  bool isDirectory = false;
  ResultCode rc = EntryIsDirectory(reader, heap, dirPath, entry, &isDirectory, outByPath);
  if (rc != RC_OK) return rc;  // the entry is consumed
  *outName = entry->d_name;
  *outKind = KindOf(isDirectory, entry->d_name);
  return RC_OK;
}

bool Progress(const DirectoryReader &reader, double *before, double *current) {
  // A read that left room for the largest record was the directory's last.
  if (reader.fd < 0 || reader.at == 0 || reader.records == 0 ||
      reader.end + sizeof(struct dirent64) > sizeof reader.block->bytes) {
    return false;
  }
  double total = reader.records * static_cast<double>(reader.end) / reader.at;
  *before = (reader.records - 1) / total;
  *current = 1 / total;
  return true;
}

ResultCode CloseDirectory(DirectoryReader *reader) {
  int closed = close(reader->fd);
  reader->fd = -1;
  return closed == 0 ? RC_OK : RC_SYSTEM;
}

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
    hostlayer::TraceFailure("hostlayer_find_Open", failure, hostlayer::TraceText(hostlayer::trace_key::kDir, path),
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
  *outKind = hostlayer::KindOf(hostlayer::StatSaysDirectory(fullPath), entry->d_name);
  hostlayer_heap_Free(handle->heap, fullPath);

  *outName = hostlayer::HeapCopyString(handle->heap, entry->d_name);
  return *outName != nullptr ? RC_OK : RC_OUT_OF_MEMORY;
}

extern "C" HOSTLAYER_API ResultCode hostlayer_find_Close(FindHandle *handle) {
  if (handle == nullptr) return RC_FIND_ARG;
  int closed = closedir(static_cast<DIR *>(handle->dir));
  if (closed != 0) {
    hostlayer::TraceFailure("hostlayer_find_Close", RC_SYSTEM,
                            hostlayer::TraceText(hostlayer::trace_key::kDir, handle->dirPath),
                            hostlayer::TraceErrno(errno));
  }
  hostlayer_heap_Free(handle->heap, handle);  // gone whether or not closedir worked
  return closed == 0 ? RC_OK : RC_SYSTEM;
}

extern "C" HOSTLAYER_API char *hostlayer_CombinePath(void *heap, const char *directory,
                                                     const char *name) {
  size_t directoryLength = strlen(directory);
  size_t nameLength = strlen(name);
  auto size = static_cast<uint32_t>(directoryLength + nameLength + 2);
  auto *path = static_cast<char *>(hostlayer_heap_Malloc(heap, size));
  if (path == nullptr) return nullptr;
  memcpy(path, directory, directoryLength);
  size_t at = directoryLength;
  if (hostlayer::NeedsSeparator(directory, directoryLength)) path[at++] = '/';
  memcpy(path + at, name, nameLength + 1);
  return path;
}
