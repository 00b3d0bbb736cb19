// Replacement of a file through a staging file: renamed over the target
// once it is complete, or copied into the target where a rename would change
// the file's identity or cannot be made. Several files are put in place
// together: every step that can fail comes before a commit marker, and
// after it the renames only go forward.
#include "file/replace_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "core/heap_string.h"
#include "file/commit_marker.h"
#include "file/file.h"
#include "file/in_place_write.h"
#include "hostlayer.h"

namespace hostlayer {
namespace {

// The kernel's own limit on a chain of symbolic links.
constexpr int kMaxLinkHops = 40;
// What statfs reports for tmpfs and for anonymous memory files.
constexpr long kMemoryFileSystem = 0x01021994;
// What statfs reports for ext2, ext3 and ext4.
constexpr long kExtFileSystem = 0xEF53;
// The pipe a copy of the layer's own goes through: the most an unprivileged
// process may give a pipe by default (/proc/sys/fs/pipe-max-size). It holds
// references to the source's cached pages, not a copy of them.
constexpr int kPipeBytes = 1 << 20;
// The block of a copy that cannot be left to the kernel.
constexpr uint32_t kCopyBlock = 64 * 1024;
// What one copy_file_range call is asked for at most.
constexpr uint64_t kCopyCall = 1u << 30;

// Where a link points, as a path usable from the working directory: a
// relative target is taken from the link's own directory.
ResultCode ResolveLinkStep(void *heap, const char *linkPath, char **outNext) {
  char target[PATH_MAX];
  ssize_t length = readlink(linkPath, target, sizeof target);
  if (length < 0 || static_cast<size_t>(length) >= sizeof target) return RC_FILE_OPEN;
  size_t directory = target[0] == '/' ? 0 : DirectoryLength(linkPath);
  size_t total = directory + static_cast<size_t>(length);
  if (total >= PATH_MAX) return RC_FILE_OPEN;
  char *next = static_cast<char *>(hostlayer_heap_Malloc(heap, static_cast<uint32_t>(total + 1)));
  if (next == nullptr) return RC_OUT_OF_MEMORY;
  memcpy(next, linkPath, directory);
  memcpy(next + directory, target, static_cast<size_t>(length));
  next[total] = '\0';
  *outNext = next;
  return RC_OK;
}

// The name to replace and what stands there now: under kLastingFile the end
// of a chain of symbolic links (which need not exist), else path itself.
// *outExists tells whether *outInfo describes it.
ResultCode ResolveTarget(void *heap, const char *path, ReplaceRule rule, char **outTarget,
                         bool *outExists, struct stat *outInfo) {
  char *current = HeapCopyString(heap, path);
  if (current == nullptr) return RC_OUT_OF_MEMORY;
  ResultCode rc = RC_OK;
  for (int hops = 0;; ++hops) {
    *outExists = lstat(current, outInfo) == 0;
    if (!*outExists || !S_ISLNK(outInfo->st_mode) || rule != ReplaceRule::kLastingFile) break;
    char *next = nullptr;
    rc = hops == kMaxLinkHops ? RC_FILE_OPEN : ResolveLinkStep(heap, current, &next);
    hostlayer_heap_Free(heap, current);
    current = next;
    if (rc != RC_OK) break;
  }
  if (rc == RC_OK) {
    *outTarget = current;
  } else {
    hostlayer_heap_Free(heap, current);
  }
  return rc;
}

// The fixed hidden name beside target that a lasting file is staged at, as
// a heap string: one left by a killed writer is found and removed by the
// next one (RemoveLeftStaging).
char *PendingName(void *heap, const char *target) {
  char *name = NewSiblingName(heap, target);
  // Not 8 hex digits, so never the name of another staging file.
  if (name != nullptr) memcpy(name + strlen(name) - 8, "pending~", 8);
  return name;
}

// Creates a hidden sibling of target exclusively, without following a link,
// with the mode that "wb" gives a new file: under its fixed name when
// pending is set (only there: a commit marker finds the file by it), else
// under a fresh one. -1 with errno set on failure.
int CreateTemporary(void *heap, const char *target, bool pending, char **outPath) {
  char *path = pending ? PendingName(heap, target) : NewSiblingName(heap, target);
  if (path == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  for (int attempt = pending ? -1 : 0; attempt < (pending ? 0 : kMaxSiblingTries); ++attempt) {
    if (attempt >= 0) NextSiblingName(path, attempt);
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      *outPath = path;
      return fd;
    }
    if (errno != EEXIST) break;
  }
  int error = errno;
  hostlayer_heap_Free(heap, path);
  errno = error;
  return -1;
}

// An unnamed file in directory, with the mode that "wb" gives a new file.
// It is linked in through /proc/self/fd, the form any user may use, so
// without /proc there is none. -1 when refused.
int CreateUnnamed(int directory) {
  if (directory < 0 || access("/proc/self/fd", F_OK) != 0) return -1;
  return openat(directory, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
}

// The staging file of target, in directory, under rule: unnamed where the
// file system has them, else named. -1 with errno set on failure.
int CreateStaging(void *heap, const char *target, int directory, ReplaceRule rule,
                  char **outPath, bool *outUnnamed) {
  int fd = CreateUnnamed(directory);
  *outUnnamed = fd >= 0;
  if (fd >= 0) return fd;
  return CreateTemporary(heap, target, rule == ReplaceRule::kLastingFile, outPath);
}

// Gives the unnamed staging file its hidden name beside the target, so
// that a rename can put it in place: the fixed one of a lasting file, else
// a fresh one.
bool LinkStaging(ReplacementFile *file) {
  char self[32];
  snprintf(self, sizeof self, "/proc/self/fd/%d", file->fd);
  bool pending = file->rule == ReplaceRule::kLastingFile;
  char *path = pending ? PendingName(file->heap, file->targetPath)
                       : NewSiblingName(file->heap, file->targetPath);
  if (path == nullptr) {
    file->error = ENOMEM;
    return false;
  }
  bool linked = false;
  int tries = pending ? 0 : kMaxSiblingTries;
  for (int attempt = pending ? -1 : 0; attempt < tries && !linked; ++attempt) {
    if (attempt >= 0) NextSiblingName(path, attempt);
    linked = linkat(AT_FDCWD, self, AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0;
    if (!linked && errno != EEXIST) break;
  }
  if (!linked) {
    file->error = errno;
    hostlayer_heap_Free(file->heap, path);
    return false;
  }
  file->tempPath = path;
  file->unnamed = false;
  return true;
}

// Gives the new file the owner, group and mode of the one it replaces. False
// when the process may not set them all.
bool KeepIdentity(int fd, const struct stat &old) {
  struct stat made;
  if (fstat(fd, &made) != 0) return false;
  bool owned = (made.st_uid == old.st_uid && made.st_gid == old.st_gid) ||
               fchown(fd, old.st_uid, old.st_gid) == 0;
  // After the owner, which clears the set-id bits.
  return fchmod(fd, old.st_mode & 07777) == 0 && owned;
}

// Whether path is mounted onto its own name (a single-file bind mount, as
// containers make): a rename over it fails, so it is written in place, and
// that is known before the commit is decided.
bool MountedOnItsPath(const char *path) {
  struct statx info;
  if (statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &info) != 0) return false;
  return (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
         (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// Whether this process may write into path itself.
bool Writable(const char *path) { return faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) == 0; }

void ReleaseNames(ReplacementFile *file) {
  hostlayer_heap_Free(file->heap, file->tempPath);
  hostlayer_heap_Free(file->heap, file->targetPath);
  file->tempPath = nullptr;
  file->targetPath = nullptr;
}

// Closes the stream, or the descriptor when there is none. False when the
// close fails.
bool CloseFile(ReplacementFile *file) {
  bool closed = true;
  if (file->stream != nullptr) {
    closed = fclose(file->stream) == 0;
  } else if (file->fd >= 0) {
    closed = close(file->fd) == 0;
  }
  file->stream = nullptr;
  file->fd = -1;
  return closed;
}

// Whether a rename over the target fails in a way that only an in-place
// write can get past: a file mounted onto its path, another file system.
bool RenameNeedsInPlace(int error) { return error == EBUSY || error == EXDEV; }

ResultCode CopyWithKernel(int from, int to, off64_t *offset, uint64_t count) {
  while (static_cast<uint64_t>(*offset) < count) {
    uint64_t left = count - static_cast<uint64_t>(*offset);
    ssize_t copied = copy_file_range(from, offset, to, nullptr,
                                     static_cast<size_t>(left < kCopyCall ? left : kCopyCall), 0);
    if (copied < 0 && errno == EINTR) continue;
    // A refusal, a failure or nothing copied is left to the loop, which
    // tells an early end from a file system that copies nothing and reports
    // a failure that stays.
    if (copied <= 0) return RC_NOT_SUPPORTED;
  }
  return RC_OK;
}

// Writes the length bytes waiting in pipe to to, counting them in *offset.
bool DrainPipe(int pipe, int to, size_t length, off64_t *offset) {
  while (length > 0) {
    ssize_t put = splice(pipe, nullptr, to, nullptr, length, SPLICE_F_MOVE);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    *offset += put;
    length -= static_cast<size_t>(put);
  }
  return true;
}

// Moves the bytes from *offset to count through a pipe of up to 1 MiB: the
// source's cached pages are lent to the pipe and copied once, a whole pipe
// at a time, into the target's (where copy_file_range would copy them a
// 16-page pipe at a time). A pipe that cannot be made or is refused more
// room, a splice refused or failed, or an early end: RC_NOT_SUPPORTED with
// *offset at the bytes written, for the next way to go on from or to tell
// why.
ResultCode CopyThroughPipe(int from, int to, off64_t *offset, uint64_t count) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return RC_NOT_SUPPORTED;
  // Refused (a per-user limit), the pipe keeps its default size.
  (void)fcntl(ends[1], F_SETPIPE_SZ, kPipeBytes);
  int capacity = fcntl(ends[1], F_GETPIPE_SZ);
  ResultCode rc = capacity > 0 ? RC_OK : RC_NOT_SUPPORTED;
  while (rc == RC_OK && static_cast<uint64_t>(*offset) < count) {
    off64_t readAt = *offset;
    uint64_t left = count - static_cast<uint64_t>(*offset);
    size_t want = left < static_cast<uint64_t>(capacity) ? static_cast<size_t>(left)
                                                         : static_cast<size_t>(capacity);
    ssize_t got = splice(from, &readAt, ends[1], nullptr, want, SPLICE_F_MOVE);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || !DrainPipe(ends[0], to, static_cast<size_t>(got), offset)) {
      rc = RC_NOT_SUPPORTED;
    }
  }
  int error = errno;
  close(ends[0]);
  close(ends[1]);
  errno = error;
  return rc;
}

// Whether the file system of fd has no copy of its own (no clones, no copy
// on a server side): there copy_file_range only moves the pages through a
// small pipe, and the layer's larger one is faster. Elsewhere the kernel's
// copy is asked first.
bool CopiesPageByPage(int fd) {
  struct statfs where;
  if (fstatfs(fd, &where) != 0) return false;
  long type = static_cast<long>(where.f_type);
  return type == kExtFileSystem || type == kMemoryFileSystem;
}

bool WriteAll(int fd, const unsigned char *bytes, size_t length) {
  while (length > 0) {
    ssize_t written = write(fd, bytes, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    length -= static_cast<size_t>(written);
  }
  return true;
}

ResultCode CopyWithBlock(void *heap, int from, int to, off64_t offset, uint64_t count) {
  uint64_t left = count - static_cast<uint64_t>(offset);
  uint32_t blockSize = left < kCopyBlock ? static_cast<uint32_t>(left) : kCopyBlock;
  auto *block = static_cast<unsigned char *>(hostlayer_heap_Malloc(heap, blockSize));
  if (block == nullptr) return RC_OUT_OF_MEMORY;
  ResultCode rc = RC_OK;
  while (left > 0) {
    size_t want = left < blockSize ? static_cast<size_t>(left) : blockSize;
    ssize_t got = pread(from, block, want, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      rc = RC_READ;
      break;
    }
    if (!WriteAll(to, block, static_cast<size_t>(got))) {
      rc = RC_WRITE;
      break;
    }
    offset += got;
    left -= static_cast<uint64_t>(got);
  }
  int error = errno;
  hostlayer_heap_Free(heap, block);
  errno = error;
  return rc;
}

// The directory part of path ("." for none), opened for its sync.
int OpenDirectoryOf(void *heap, const char *path) {
  size_t length = DirectoryLength(path);
  char *directory = length == 0 ? HeapCopyString(heap, ".") : HeapCopyBytes(heap, path, length);
  if (directory == nullptr) return -1;
  int fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  hostlayer_heap_Free(heap, directory);
  return fd;
}

// Opens a device or FIFO at path to be written directly. A FIFO without a
// reader fails at once (ENXIO) instead of waiting for one; once open, the
// writes wait as those of a "wb" stream would.
ResultCode OpenDirect(const char *path, ReplacementFile *out) {
  int fd = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  int flags = fd >= 0 ? fcntl(fd, F_GETFL) : -1;
  if (flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) out->stream = fdopen(fd, "wb");
  if (out->stream == nullptr) {
    out->error = errno;
    if (fd >= 0) close(fd);
    return RC_FILE_OPEN;
  }
  out->fd = fd;
  out->direct = true;
  return RC_OK;
}

// Opens the staging file for target (a heap string the replacement takes
// over) and decides whether the commit renames it or writes in place.
ResultCode OpenStaged(void *heap, char *target, bool exists, const struct stat &old,
                      ReplacementFile *out) {
  bool regular = exists && S_ISREG(old.st_mode);
  out->directory = OpenDirectoryOf(heap, target);
  char *tempPath = nullptr;
  int fd = CreateStaging(heap, target, out->directory, out->rule, &tempPath, &out->unnamed);
  int error = fd < 0 ? errno : 0;
  if (fd >= 0) {
    // Other hard links would be cut from the new file, and an owner that
    // cannot be given back would change hands. A file that cannot be
    // written in place is still replaced, as before.
    bool kept = !regular || KeepIdentity(fd, old);
    // A count of 0 is a file another process just renamed over.
    bool renamable = !regular || (old.st_nlink <= 1 && kept && !MountedOnItsPath(target));
    out->inPlace = regular && !renamable && Writable(target);
  } else if (regular && (error == EACCES || error == EPERM) && Writable(target)) {
    // The directory refuses new files; the file itself takes them.
    fd = memfd_create("hostlayer-replacement", MFD_CLOEXEC);
    if (fd < 0) error = errno;
    out->inPlace = true;
  }
  if (fd < 0) {
    out->error = error;
    if (out->directory >= 0) close(out->directory);
    out->directory = -1;
    hostlayer_heap_Free(heap, target);
    return error == ENOMEM ? RC_OUT_OF_MEMORY : RC_FILE_OPEN;
  }
  out->fd = fd;
  out->tempPath = tempPath;
  out->targetPath = target;
  out->existed = exists;
  return RC_OK;
}

// Everything of the commit that can fail without a trace: the staged file
// gets its name, or the old bytes of an in-place target are kept aside and
// room is made for the new ones.
ResultCode PrepareToPut(ReplacementFile *file) {
  if (file->direct) return RC_OK;
  if (file->inPlace) {
    return PrepareInPlace(file->heap, file->targetPath, file->fd, &file->old, &file->error);
  }
  if (file->unnamed && !LinkStaging(file)) {
    return file->error == ENOMEM ? RC_OUT_OF_MEMORY : RC_FILE_CLOSE;
  }
  return RC_OK;
}

ResultCode PutInPlace(ReplacementFile *file) {
  file->inPlace = true;
  if (file->old.target < 0) {  // found out at the rename
    ResultCode rc =
        PrepareInPlace(file->heap, file->targetPath, file->fd, &file->old, &file->error);
    if (rc != RC_OK) return rc;
  }
  ResultCode rc = WriteInPlace(file->heap, file->fd, &file->old, &file->error);
  if (rc != RC_OK) return rc;
  file->placed = Placement::kInPlace;
  // The bytes are in the target: a staging name left now would be taken
  // for a file still to be renamed into place.
  if (file->tempPath != nullptr) unlink(file->tempPath);
  hostlayer_heap_Free(file->heap, file->tempPath);
  file->tempPath = nullptr;
  return RC_OK;
}

// Puts the staged bytes where the old ones were: a rename over the target,
// after which the staging name no longer exists (what a commit marker's
// reader goes by), or an in-place write where the rename is refused.
ResultCode PutReplacement(ReplacementFile *file) {
  if (file->direct) return RC_OK;
  if (file->inPlace) return PutInPlace(file);
  if (rename(file->tempPath, file->targetPath) == 0) {
    file->placed = Placement::kRenamed;
    return RC_OK;
  }
  int error = errno;
  if (RenameNeedsInPlace(error)) return PutInPlace(file);
  file->error = error;
  return RC_FILE_CLOSE;
}

// Undoes PutReplacement before a commit is decided. A rename over an old
// file is the one step that cannot be undone, and comes after.
void TakeBackReplacement(ReplacementFile *file) {
  if (file->placed == Placement::kRenamed && !file->existed) {
    (void)rename(file->targetPath, file->tempPath);
  } else if (file->placed == Placement::kInPlace) {
    RestoreInPlace(file->heap, &file->old);
  }
  file->placed = Placement::kNone;
}

// Whether the directory of a lasting file changed: its name now leads to
// new bytes.
bool NeedsDirectorySync(const ReplacementFile *file) {
  bool renamed = file->placed == Placement::kRenamed;
  return file->rule == ReplaceRule::kLastingFile && renamed && file->directory >= 0;
}

// Syncs that directory, so that the change survives a power loss. A file
// system that syncs no directories (EINVAL) has nothing to do.
ResultCode SyncDirectory(ReplacementFile *file) {
  if (fsync(file->directory) == 0 || errno == EINVAL) return RC_OK;
  file->error = errno;
  return RC_FILE_CLOSE;
}

// Whether the directory of files[i] is that of an earlier file, synced
// already (a directory's sync costs about as much as a small file's).
bool SyncedBefore(ReplacementFile *const *files, int i) {
  struct stat mine, other;
  if (fstat(files[i]->directory, &mine) != 0) return false;
  for (int j = 0; j < i; ++j) {
    if (NeedsDirectorySync(files[j]) && fstat(files[j]->directory, &other) == 0 &&
        other.st_dev == mine.st_dev && other.st_ino == mine.st_ino)
      return true;
  }
  return false;
}

void ReleaseFile(ReplacementFile *file) {
  ReleaseInPlace(&file->old);
  if (file->directory >= 0) close(file->directory);
  file->directory = -1;
  ReleaseNames(file);
}

// Removes what stays of the staging file (the staged bytes of an in-place
// write) and closes what the replacement held.
ResultCode FinishReplacement(ReplacementFile *file) {
  if (file->tempPath != nullptr && file->placed != Placement::kRenamed) unlink(file->tempPath);
  ResultCode rc = CloseFile(file) ? RC_OK : RC_FILE_CLOSE;
  if (rc != RC_OK) {
    file->error = errno;
    file->failed = true;
  }
  ReleaseFile(file);
  return rc;
}

// Runs step on each file in turn until one fails, which is marked.
template <typename Step>
ResultCode EachUntilFailure(ReplacementFile *const *files, int count, const Step &step) {
  for (int i = 0; i < count; ++i) {
    ResultCode rc = step(files[i]);
    if (rc != RC_OK) {
      files[i]->failed = true;
      return rc;
    }
  }
  return RC_OK;
}

// Syncs the directory of every lasting file renamed into place, each
// directory once.
ResultCode SyncDirectories(ReplacementFile *const *files, int count) {
  for (int i = 0; i < count; ++i) {
    if (!NeedsDirectorySync(files[i]) || SyncedBefore(files, i)) continue;
    ResultCode rc = SyncDirectory(files[i]);
    if (rc != RC_OK) {
      files[i]->failed = true;
      return rc;
    }
  }
  return RC_OK;
}

// How many of the files the commit renames into place. One rename alone
// needs no marker: it is the commit itself.
int RenamesIn(ReplacementFile *const *files, int count) {
  int renames = 0;
  for (int i = 0; i < count; ++i) renames += files[i]->direct || files[i]->inPlace ? 0 : 1;
  return renames;
}

// Everything of a commit that can fail and still be taken back: names for
// the staged files, the old bytes of in-place targets kept aside, room
// reserved, then the in-place writes (each synced, and undone on failure),
// then the marker that decides the commit.
ResultCode Prepare(ReplacementFile *const *files, int count, const char *marker) {
  ResultCode rc = EachUntilFailure(files, count, PrepareToPut);
  if (rc == RC_OK) {
    rc = EachUntilFailure(files, count, [](ReplacementFile *file) {
      return file->inPlace ? PutReplacement(file) : RC_OK;
    });
  }
  if (rc != RC_OK || marker == nullptr) return rc;
  if (count > kMaxCommitFiles) return RC_INVALID_ARG;
  int directories[kMaxCommitFiles];
  int named = 0;
  for (int i = 0; i < count; ++i) {
    if (!files[i]->direct && !files[i]->inPlace) directories[named++] = files[i]->directory;
  }
  if (!MarkCommit(files[0]->heap, marker, directories, named, &files[0]->error)) {
    files[0]->failed = true;
    rc = files[0]->error == ENOMEM ? RC_OUT_OF_MEMORY : RC_FILE_CLOSE;
  }
  return rc;
}

}  // namespace

ResultCode CopyFileStart(void *heap, int from, int to, uint64_t count) {
  off64_t offset = 0;
  if (count == 0) return RC_OK;
  bool pipeFirst = CopiesPageByPage(to);
  if (pipeFirst && CopyThroughPipe(from, to, &offset, count) == RC_OK) return RC_OK;
  if (CopyWithKernel(from, to, &offset, count) == RC_OK) return RC_OK;
  if (!pipeFirst && CopyThroughPipe(from, to, &offset, count) == RC_OK) return RC_OK;
  return CopyWithBlock(heap, from, to, offset, count);
}

ResultCode OpenReplacement(DataClass *, void *heap, const char *path, ReplaceRule rule,
                           ReplacementFile *out) {
  *out = ReplacementFile{};
  out->heap = heap;
  out->fd = -1;
  out->rule = rule;
  out->old = InPlaceWrite{-1, -1, 0, 0};
  out->directory = -1;
  // An empty path names no file; a staging file must not appear beside it
  // in the working directory.
  if (path[0] == '\0') {
    out->error = ENOENT;
    return RC_FILE_OPEN;
  }
  char *target = nullptr;
  bool exists = false;
  struct stat old;
  ResultCode rc = ResolveTarget(heap, path, rule, &target, &exists, &old);
  if (rc != RC_OK) {
    out->error = rc == RC_OUT_OF_MEMORY ? ENOMEM : errno;
    return rc;
  }
  if (exists && !S_ISREG(old.st_mode) && rule == ReplaceRule::kLastingFile) {
    hostlayer_heap_Free(heap, target);
    return OpenDirect(path, out);
  }
  return OpenStaged(heap, target, exists, old, out);
}

ResultCode OpenReplacementStream(ReplacementFile *file) {
  if (file->stream != nullptr) return RC_OK;
  file->stream = fdopen(file->fd, "wb");
  if (file->stream != nullptr) return RC_OK;
  file->error = errno;
  return RC_FILE_OPEN;
}

ResultCode SealReplacement(ReplacementFile *file) {
  if (file->stream != nullptr && (fflush(file->stream) != 0 || ferror(file->stream) != 0)) {
    file->error = errno;
    return RC_FILE_CLOSE;
  }
  // Synced before the rename, so that the name never shows a file whose bytes
  // have not reached the disk. A device takes no sync, and bytes written
  // in place are synced in the target.
  bool lasting = file->rule == ReplaceRule::kLastingFile;
  if (lasting && !file->direct && !file->inPlace && fsync(file->fd) != 0) {
    file->error = errno;
    return RC_FILE_CLOSE;
  }
  return RC_OK;
}

ResultCode CommitReplacements(ReplacementFile *const *files, int count, const char *marker) {
  const char *decides = RenamesIn(files, count) >= 2 ? marker : nullptr;
  ResultCode rc = Prepare(files, count, decides);
  bool decided = rc == RC_OK && decides != nullptr;
  if (rc == RC_OK) {
    rc = EachUntilFailure(files, count, [](ReplacementFile *file) {
      return file->inPlace ? RC_OK : PutReplacement(file);
    });
  }
  if (rc == RC_OK) rc = SyncDirectories(files, count);
  if (rc != RC_OK && !decided) {
    for (int i = count - 1; i >= 0; --i) {
      TakeBackReplacement(files[i]);
      AbandonReplacement(files[i]);
    }
    return rc;
  }
  if (rc == RC_OK && decided) UnmarkCommit(decides);
  for (int i = 0; i < count; ++i) {
    // A decided commit cut short keeps the staged files not yet in place
    // at their hidden names, for the readers and the next writer.
    if (rc != RC_OK && files[i]->placed == Placement::kNone && !files[i]->inPlace) {
      hostlayer_heap_Free(files[i]->heap, files[i]->tempPath);
      files[i]->tempPath = nullptr;
    }
    ResultCode closed = FinishReplacement(files[i]);
    if (rc == RC_OK) rc = closed;
  }
  return rc;
}

ResultCode CommitReplacement(ReplacementFile *file) {
  return CommitReplacements(&file, 1, nullptr);
}

ResultCode ResolvePending(void *heap, const char *path, char **outTarget, char **outPending) {
  bool exists = false;
  struct stat info;
  *outTarget = nullptr;
  *outPending = nullptr;
  if (path[0] == '\0') {
    errno = ENOENT;
    return RC_FILE_OPEN;
  }
  ResultCode rc = ResolveTarget(heap, path, ReplaceRule::kLastingFile, outTarget, &exists, &info);
  if (rc != RC_OK) return rc;
  *outPending = PendingName(heap, *outTarget);
  if (*outPending != nullptr) return RC_OK;
  hostlayer_heap_Free(heap, *outTarget);
  *outTarget = nullptr;
  return RC_OUT_OF_MEMORY;
}

void RemoveLeftStaging(void *heap, const char *path) {
  char *target = nullptr, *pending = nullptr;
  if (ResolvePending(heap, path, &target, &pending) != RC_OK) return;
  (void)unlink(pending);
  hostlayer_heap_Free(heap, pending);
  hostlayer_heap_Free(heap, target);
}

void ReserveRoom(ReplacementFile *file, uint64_t size) {
  struct statfs where;
  if (size == 0 || file->direct || fstatfs(file->fd, &where) != 0) return;
  if (static_cast<long>(where.f_type) == kMemoryFileSystem) return;
  // The size stays what the writes make it: a copy that ends early shows no
  // reserved bytes as its own.
  (void)fallocate(file->fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
}

void AbandonReplacement(ReplacementFile *file) {
  CloseFile(file);
  if (file->tempPath != nullptr) unlink(file->tempPath);
  ReleaseFile(file);
}

}  // namespace hostlayer
