#include "commit/cache_pair.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "commit/commit_file.h"
#include "commit/commit_marker.h"
#include "commit/resolved_path.h"
#include "commit/writer_lock.h"
#include "core/monotonic_clock.h"
#include "core/trace.h"
#include "core/trace_format.h"
#include "file/directory.h"
#include "hostlayer.h"

namespace hostlayer {
namespace {

constexpr char kStore[] = "hostlayer_data_StoreDataFiles";
constexpr char kWriting[] = "another process is writing the cache files";

ResultCode TraceStore(ResultCode rc, const char *path, int error) {
  if (rc != RC_OK) TraceFailure(kStore, rc, TraceText(trace_key::kCache, path), TraceErrno(error));
  return rc;
}

ResultCode TraceStoreWhy(ResultCode rc, const char *path, const char *why) {
  TraceFailure(kStore, rc, TraceText(trace_key::kCache, path), TraceText(trace_key::kReason, why));
  return rc;
}

// Whether list and header lead to one regular file (or to one name where
// none stands yet). A device named twice is written twice, as any device.
bool OneFile(const char *list, const char *header) {
  struct stat a, b;
  bool listThere = lstat(list, &a) == 0, headerThere = lstat(header, &b) == 0;
  if (strcmp(list, header) == 0) return !listThere || S_ISREG(a.st_mode);
  return listThere && headerThere && S_ISREG(a.st_mode) && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

void RemoveStaging(void *heap, const char *target) {
  char *staged = StagedName(heap, target);
  if (staged != nullptr) (void)unlink(staged);
  hostlayer_heap_Free(heap, staged);
}

// Syncs the directory of each target once, so that the names the commit
// changed survive a power loss before the marker goes.
bool SyncTargetDirectories(void *heap, const char *const *targets, int count, int *error) {
  int directories[kMaxMarkedFiles] = {-1, -1};
  bool opened = true;
  for (int i = 0; i < count && opened; ++i) {
    directories[i] = OpenDirectoryOf(heap, targets[i]);
    if (directories[i] < 0) {
      *error = errno;
      opened = false;
    }
  }
  bool synced = opened && SyncEachDirectoryOnce(directories, count, error);
  for (int i = 0; i < count; ++i) {
    if (directories[i] >= 0) close(directories[i]);
  }
  return synced;
}

// Under the writers' lock, before a store: a commit another writer decided
// is finished from the marker's names (so that the pair it stands for is
// the one this store replaces); one cut before its decision is cleared
// away. RC_OK, or the code of the step that failed, with the marker kept.
ResultCode FinishLeftCommit(void *heap, const char *marker, const char *list,
                            const char *header) {
  int error = 0;
  int fd = open(marker, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  CommitMarker commit{};
  MarkerRead read = MarkerRead::kNone;
  if (fd >= 0) {
    read = ReadMarker(heap, fd, list, header, &commit, &error);
    close(fd);
  } else if (errno != ENOENT) {
    return TraceStore(RC_FILE_OPEN, marker, errno);
  }
  ResultCode rc = RC_OK;
  if (read == MarkerRead::kFailed) {
    rc = TraceStore(error == ENOMEM ? RC_OUT_OF_MEMORY : RC_FILE_OPEN, marker, error);
  } else if (read == MarkerRead::kDecided) {
    const char *targets[kMaxMarkedFiles] = {};
    for (int i = 0; i < commit.count && rc == RC_OK; ++i) {
      rc = PutMarkedFile(heap, commit.files[i], &error);
      TraceStore(rc, commit.files[i].target, error);
      targets[i] = commit.files[i].target;
    }
    if (rc == RC_OK && !SyncTargetDirectories(heap, targets, commit.count, &error)) {
      rc = TraceStore(RC_FILE_CLOSE, list, error);
    }
    if (rc == RC_OK) (void)unlink(marker);
  } else {
    // Not decided: the old pair stands, and what was staged goes.
    for (int i = 0; i < commit.count; ++i) {
      if (commit.files[i].staged != nullptr) (void)unlink(commit.files[i].staged);
    }
    if (read == MarkerRead::kCut) (void)unlink(marker);
  }
  ReleaseMarker(heap, &commit);
  if (rc == RC_OK) {
    RemoveStaging(heap, list);
    RemoveStaging(heap, header);
    char *draft = MarkerDraftName(heap, marker);
    if (draft != nullptr) (void)unlink(draft);
    hostlayer_heap_Free(heap, draft);
  }
  return rc;
}

// Opens the replacement of one cache file, writes it and seals it:
// afterwards only its commit remains. On failure nothing is left.
ResultCode StageOne(void *heap, const CacheFileWrite &write, char *target, CommitFile *file) {
  ResultCode rc = OpenCommitFile(heap, target, file);
  if (rc != RC_OK) return TraceStore(rc, write.path, file->error);
  rc = OpenCommitStream(file);
  if (rc == RC_OK) {
    rc = write.write(write.context, file->stream);
    if (rc == RC_WRITE) file->error = errno;
  }
  if (rc == RC_OK) rc = SealCommitFile(file);
  if (rc != RC_OK) {
    int error = file->error;
    AbandonCommitFile(file);
    return TraceStore(rc, write.path, error);
  }
  return RC_OK;
}

bool Marked(Placement placement) {
  return placement == Placement::kRename || placement == Placement::kCopy;
}

// Syncs, before the marker is made, the directories of the staged names
// other than the marker's own (the list's), so that no marker outlives a
// power loss without the names it stands for; the sync of the marker's own
// directory once it is made carries the names made in it before.
bool SyncStagedNames(const CommitMarker &commit, const int *directories, int listDirectory,
                     int *error) {
  int others[kMaxMarkedFiles] = {-1, -1};
  for (int i = 0; i < commit.count; ++i) {
    bool own = listDirectory >= 0 && directories[i] >= 0 &&
               SameDirectory(directories[i], listDirectory);
    others[i] = own ? -1 : directories[i];
  }
  return SyncEachDirectoryOnce(others, commit.count, error);
}

// Decides the commit of the sealed files (list first) and carries it out.
ResultCode Commit(void *heap, const char *marker, CommitFile *const *files,
                  const char *const *paths) {
  CommitMarker commit{};
  int directories[kMaxMarkedFiles] = {-1, -1};
  for (int i = 0; i < kMaxMarkedFiles; ++i) {
    if (!Marked(files[i]->placement)) continue;
    directories[commit.count] = files[i]->directory;
    commit.files[commit.count++] = {files[i]->placement, files[i]->target, files[i]->staged};
  }
  // A list file whose directory refuses new files has no marker beside it
  // either: that commit stands outside the guarantee.
  bool marked = commit.count > 0 && files[0]->placement != Placement::kMemory;
  int error = 0;
  if (marked && (!SyncStagedNames(commit, directories, files[0]->directory, &error) ||
                 !MarkCommit(heap, marker, commit, &error))) {
    for (int i = 0; i < kMaxMarkedFiles; ++i) AbandonCommitFile(files[i]);
    return TraceStore(error == ENOMEM ? RC_OUT_OF_MEMORY : RC_FILE_CLOSE, paths[0], error);
  }
  // Decided: from here only forward.
  ResultCode rc = RC_OK;
  for (int i = 0; i < kMaxMarkedFiles && rc == RC_OK; ++i) {
    rc = TraceStore(PlaceCommitFile(files[i]), paths[i], files[i]->error);
  }
  if (rc == RC_OK && !SyncEachDirectoryOnce(directories, commit.count, &error)) {
    rc = TraceStore(RC_FILE_CLOSE, paths[0], error);
  }
  if (rc == RC_OK && marked) (void)unlink(marker);
  for (int i = 0; i < kMaxMarkedFiles; ++i) {
    ResultCode closed = CloseCommitFile(files[i]);
    if (rc == RC_OK) rc = TraceStore(closed, paths[i], files[i]->error);
  }
  return rc;
}

ResultCode StoreResolved(void *heap, const CacheFileWrite &header, char *headerTarget,
                         const CacheFileWrite &list, char *listTarget, const char *marker) {
  CommitFile headerFile, listFile;
  ResultCode rc = StageOne(heap, header, headerTarget, &headerFile);
  if (rc != RC_OK) {
    hostlayer_heap_Free(heap, listTarget);
    return rc;
  }
  rc = StageOne(heap, list, listTarget, &listFile);
  if (rc != RC_OK) {
    AbandonCommitFile(&headerFile);
    return rc;
  }
  CommitFile *const files[] = {&listFile, &headerFile};
  const char *const paths[] = {list.path, header.path};
  return Commit(heap, marker, files, paths);
}

// ---- Reading ------------------------------------------------------------

// What a reader notes of a name before and after its read.
struct Identity {
  bool exists;
  dev_t device;
  ino_t inode;
  off_t size;
  struct timespec modified, changed;
};

Identity IdentityOf(const char *path) {
  struct stat info;
  Identity id{};
  if (lstat(path, &info) != 0) return id;
  return {true, info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
}

bool SameTime(const struct timespec &a, const struct timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool Same(const Identity &a, const Identity &b) {
  if (a.exists != b.exists) return false;
  return !a.exists || (a.device == b.device && a.inode == b.inode && a.size == b.size &&
                       SameTime(a.modified, b.modified) && SameTime(a.changed, b.changed));
}

// The names one read takes the pair from, and what stood at them.
struct ReadPlan {
  Identity marker;
  const char *names[2];  // list, header (or null)
  Identity files[2];
};

// While a decided commit's marker stands, a file whose staged name is still
// there is read from it; every other from its own name. *outIdentity is
// what stood at the name when it was chosen.
const char *NameToRead(const CommitMarker &commit, MarkerRead state, const char *target,
                       Identity *outIdentity) {
  const MarkedFile *marked = state == MarkerRead::kDecided ? MarkedFileOf(commit, target) : nullptr;
  if (marked != nullptr) {
    *outIdentity = IdentityOf(marked->staged);
    if (outIdentity->exists) return marked->staged;
  }
  *outIdentity = IdentityOf(target);
  return target;
}

struct ResolvedPair {
  char *list;
  char *header;
};

// One attempt: RC_OK from *outSettled when the names read stayed as they
// were throughout.
ResultCode ReadOnce(void *heap, const ResolvedPair &pair, const char *marker,
                    const CachePairRead &read, bool *outSettled) {
  ReadPlan plan{};
  plan.marker = IdentityOf(marker);
  CommitMarker commit{};
  MarkerRead state = MarkerRead::kNone;
  int error = 0;
  if (plan.marker.exists) {
    int fd = open(marker, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      state = ReadMarker(heap, fd, pair.list, pair.header, &commit, &error);
      close(fd);
    } else if (errno != ENOENT) {
      state = MarkerRead::kFailed;
      error = errno;
    }
    // A marker that stands but cannot be read may stand for a commit half
    // carried out: neither target can be taken for the pair. (One gone
    // meanwhile is a change the check after the read sees.)
    if (state == MarkerRead::kFailed) {
      ReleaseMarker(heap, &commit);
      *outSettled = true;
      if (error == ENOMEM) return RC_OUT_OF_MEMORY;
      TraceFailure("hostlayer_ParseListFile", RC_FILE_OPEN, TraceText(trace_key::kCache, marker),
                   TraceErrno(error));
      return RC_FILE_OPEN;
    }
  }
  const char *targets[2] = {pair.list, pair.header};
  for (int i = 0; i < 2; ++i) {
    if (targets[i] != nullptr) plan.names[i] = NameToRead(commit, state, targets[i], &plan.files[i]);
  }
  ResultCode rc = read.read(read.context, plan.names[0], plan.names[1]);
  bool settled = Same(plan.marker, IdentityOf(marker));
  for (int i = 0; i < 2 && settled; ++i) {
    settled = plan.names[i] == nullptr || Same(plan.files[i], IdentityOf(plan.names[i]));
  }
  ReleaseMarker(heap, &commit);
  *outSettled = settled;
  return rc;
}

}  // namespace

ResultCode StoreCachePair(void *heap, const CacheFileWrite &header, const CacheFileWrite &list) {
  char *listTarget = nullptr, *headerTarget = nullptr;
  ResultCode rc = ResolveCachePath(heap, list.path, &listTarget);
  if (rc != RC_OK) return TraceStore(rc, list.path, errno);
  rc = ResolveCachePath(heap, header.path, &headerTarget);
  if (rc != RC_OK) {
    hostlayer_heap_Free(heap, listTarget);
    return TraceStore(rc, header.path, errno);
  }
  if (OneFile(listTarget, headerTarget)) {
    hostlayer_heap_Free(heap, listTarget);
    hostlayer_heap_Free(heap, headerTarget);
    return TraceStoreWhy(RC_INVALID_ARG, list.path,
                         "the list file and the header file are one file");
  }
  WriterLock lock;
  int error = 0;
  char *marker = CommitMarkerName(heap, listTarget);
  rc = marker == nullptr ? RC_OUT_OF_MEMORY
                         : TakeWriterLock(heap, listTarget, kWriterLockWaitMs, &lock, &error);
  if (rc == RC_FILE_OPEN && error == EWOULDBLOCK) {
    TraceStoreWhy(rc, list.path, kWriting);
  } else if (rc != RC_OK) {
    TraceStore(rc, list.path, marker == nullptr ? ENOMEM : error);
  }
  if (rc == RC_OK) {
    rc = FinishLeftCommit(heap, marker, listTarget, headerTarget);
    if (rc == RC_OK) {
      rc = StoreResolved(heap, header, headerTarget, list, listTarget, marker);
      headerTarget = listTarget = nullptr;  // taken over
    }
    ReleaseWriterLock(heap, &lock);
  }
  hostlayer_heap_Free(heap, marker);
  hostlayer_heap_Free(heap, listTarget);
  hostlayer_heap_Free(heap, headerTarget);
  return rc;
}

ResultCode ReadCachePair(void *heap, const char *headerPath, const char *listPath,
                         const CachePairRead &read) {
  // A path that cannot be resolved is read as given, and fails there.
  ResolvedPair pair{nullptr, nullptr};
  ResultCode rc = ResolveCachePath(heap, listPath, &pair.list);
  if (rc == RC_OUT_OF_MEMORY) return rc;
  if (rc != RC_OK) return read.read(read.context, listPath, headerPath);
  if (headerPath != nullptr) {
    rc = ResolveCachePath(heap, headerPath, &pair.header);
    if (rc == RC_OUT_OF_MEMORY) {
      hostlayer_heap_Free(heap, pair.list);
      return rc;
    }
  }
  char *marker = CommitMarkerName(heap, pair.list);
  if (marker == nullptr) rc = RC_OUT_OF_MEMORY;
  ResolvedPair names{pair.list, pair.header != nullptr ? pair.header
                                                       : const_cast<char *>(headerPath)};
  int64_t deadline = MonotonicNs() + static_cast<int64_t>(kWriterLockWaitMs) * 1000000;
  for (bool settled = false; marker != nullptr && !settled;) {
    rc = ReadOnce(heap, names, marker, read, &settled);
    if (settled || rc == RC_OUT_OF_MEMORY) break;
    read.discard(read.context);
    if (MonotonicNs() >= deadline) {
      rc = RC_FILE_OPEN;
      TraceFailure("hostlayer_ParseListFile", rc, TraceText(trace_key::kCache, listPath),
                   TraceText(trace_key::kReason, kWriting));
      break;
    }
    struct timespec pause = {0, 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  hostlayer_heap_Free(heap, marker);
  hostlayer_heap_Free(heap, pair.list);
  hostlayer_heap_Free(heap, pair.header);
  return rc;
}

}  // namespace hostlayer
