// Replacement of a file through a staging file: renamed over the target
// once it is complete, or copied into the target where a rename would change
// the file's identity or cannot be made.
#include "file/replace_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include "core/heap_string.h"
#include "file/directory.h"
#include "file/file.h"
#include "file/file_identity.h"
#include "hostlayer.h"

namespace hostlayer {
namespace {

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


// Creates a hidden sibling of target exclusively under a fresh name,
// without following a link, with the mode that "wb" gives a new file. -1
// with errno set on failure.
int CreateTemporary(void *heap, const char *target, char **outPath) {
  char *path = NewSiblingName(heap, target);
  if (path == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  for (int attempt = 0; attempt < kMaxSiblingTries; ++attempt) {
    NextSiblingName(path, attempt);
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

// Gives the unnamed staging file a fresh hidden name beside the target, so
// that a rename can put it in place.
bool LinkStaging(ReplacementFile *file) {
  char self[32];
  snprintf(self, sizeof self, "/proc/self/fd/%d", file->fd);
  char *path = NewSiblingName(file->heap, file->targetPath);
  if (path == nullptr) {
    file->error = ENOMEM;
    return false;
  }
  bool linked = false;
  for (int attempt = 0; attempt < kMaxSiblingTries && !linked; ++attempt) {
    NextSiblingName(path, attempt);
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

bool CloseFile(ReplacementFile *file) { return CloseStreamOrDescriptor(&file->stream, &file->fd); }

void ReleaseFile(ReplacementFile *file) {
  if (file->directory >= 0) close(file->directory);
  file->directory = -1;
  hostlayer_heap_Free(file->heap, file->tempPath);
  hostlayer_heap_Free(file->heap, file->targetPath);
  file->tempPath = nullptr;
  file->targetPath = nullptr;
}

// Room for size bytes from the start of fd, without changing its size or a
// byte. A file system that cannot reserve leaves the room to the writes.
bool ReserveStart(int fd, off_t size) {
  if (size == 0) return true;
  int rc;
  do {
    rc = fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 || errno == EOPNOTSUPP || errno == ENOSYS;
}

// A modification time the target never had: readers that read without a
// lock tell a file copied into place by it, where the clock's coarse ticks
// could give the new bytes the old time.
void MarkChanged(int fd, const struct stat &before) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct timespec after = before.st_mtim;
  if (++after.tv_nsec == 1000000000) {
    after.tv_nsec = 0;
    ++after.tv_sec;
  }
  bool later =
      now.tv_sec > after.tv_sec || (now.tv_sec == after.tv_sec && now.tv_nsec > after.tv_nsec);
  struct timespec times[2] = {{0, UTIME_OMIT}, later ? now : after};
  (void)futimens(fd, times);
}

// Opens the staging file for the target at path and decides whether the
// commit renames it or copies it in place.
ResultCode OpenStaged(void *heap, const char *path, bool exists, const struct stat &old,
                      ReplacementFile *out) {
  bool regular = exists && S_ISREG(old.st_mode);
  char *target = HeapCopyString(heap, path);
  if (target == nullptr) {
    out->error = ENOMEM;
    return RC_OUT_OF_MEMORY;
  }
  out->directory = OpenDirectoryOf(heap, target);
  char *tempPath = nullptr;
  int fd = CreateUnnamed(out->directory);
  out->unnamed = fd >= 0;
  if (fd < 0) fd = CreateTemporary(heap, target, &tempPath);
  int error = fd < 0 ? errno : 0;
  if (fd >= 0) {
    bool kept = !regular || KeepIdentity(fd, old);
    bool renamable =
        !regular || (old.st_nlink <= 1 && kept && !MountedOnItsPath(target, old, out->directory));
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
  return RC_OK;
}

// Copies the staged bytes into the target. Copies into one file from
// several threads or processes at once take turns through a flock on it, so
// that the file holds the last copy whole, never the bytes of one and the
// length of another (a file system that refuses flock goes without).
ResultCode PutInPlace(ReplacementFile *file) {
  struct stat staged;
  if (fstat(file->fd, &staged) != 0) {
    file->error = errno;
    return RC_WRITE;
  }
  int turn = open(file->targetPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (turn >= 0) {
    while (flock(turn, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ResultCode rc = WriteInPlace(file->heap, file->fd, staged.st_size, file->targetPath, false,
                               &file->error);
  if (turn >= 0) close(turn);
  if (rc == RC_OK && file->tempPath != nullptr) unlink(file->tempPath);
  return rc;
}

}  // namespace

ResultCode WriteInPlace(void *heap, int from, off_t size, const char *target, bool sync,
                        int *error) {
  // Never waits: the target was a regular file a moment ago.
  int fd = open(target, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  struct stat before;
  if (fd < 0 || fstat(fd, &before) != 0 || !S_ISREG(before.st_mode)) {
    *error = fd < 0 ? errno : EINVAL;
    if (fd >= 0) close(fd);
    return *error == ENOMEM ? RC_OUT_OF_MEMORY : RC_FILE_OPEN;
  }
  ResultCode rc = RC_OK;
  if (!ReserveStart(fd, size) || lseek(fd, 0, SEEK_SET) != 0) {
    rc = RC_WRITE;
  } else {
    rc = CopyFileStart(heap, from, fd, static_cast<uint64_t>(size));
    if (rc == RC_READ) rc = RC_WRITE;
    if (rc == RC_OK && ftruncate(fd, size) != 0) rc = RC_WRITE;
    if (rc == RC_OK) MarkChanged(fd, before);
    if (rc == RC_OK && sync && fsync(fd) != 0) rc = RC_FILE_CLOSE;
  }
  if (rc != RC_OK) *error = errno;
  close(fd);
  return rc;
}

bool ReserveInPlace(const char *target, off_t size, int *error) {
  int fd = open(target, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  bool reserved = fd >= 0 && ReserveStart(fd, size);
  if (!reserved) *error = errno;
  if (fd >= 0) close(fd);
  return reserved;
}

ResultCode CopyFileStart(void *heap, int from, int to, uint64_t count) {
  off64_t offset = 0;
  if (count == 0) return RC_OK;
  bool pipeFirst = CopiesPageByPage(to);
  if (pipeFirst && CopyThroughPipe(from, to, &offset, count) == RC_OK) return RC_OK;
  if (CopyWithKernel(from, to, &offset, count) == RC_OK) return RC_OK;
  if (!pipeFirst && CopyThroughPipe(from, to, &offset, count) == RC_OK) return RC_OK;
  return CopyWithBlock(heap, from, to, offset, count);
}

bool CloseStreamOrDescriptor(FILE **stream, int *fd) {
  bool closed = true;
  if (*stream != nullptr) {
    closed = fclose(*stream) == 0;
  } else if (*fd >= 0) {
    closed = close(*fd) == 0;
  }
  *stream = nullptr;
  *fd = -1;
  return closed;
}

ResultCode OpenReplacement(DataClass *, void *heap, const char *path, ReplaceRule,
                           ReplacementFile *out) {
  *out = ReplacementFile{};
  out->heap = heap;
  out->fd = -1;
  out->directory = -1;
  // An empty path names no file; a staging file must not appear beside it
  // in the working directory.
  if (path[0] == '\0') {
    out->error = ENOENT;
    return RC_FILE_OPEN;
  }
  struct stat old;
  bool exists = lstat(path, &old) == 0;
  return OpenStaged(heap, path, exists, old, out);
}

ResultCode SealReplacement(ReplacementFile *file) {
  if (file->stream != nullptr && (fflush(file->stream) != 0 || ferror(file->stream) != 0)) {
    file->error = errno;
    return RC_FILE_CLOSE;
  }
  return RC_OK;
}

ResultCode CommitReplacement(ReplacementFile *file) {
  ResultCode rc = RC_OK;
  if (file->inPlace) {
    rc = PutInPlace(file);
  } else if (file->unnamed && !LinkStaging(file)) {
    rc = file->error == ENOMEM ? RC_OUT_OF_MEMORY : RC_FILE_CLOSE;
  } else if (rename(file->tempPath, file->targetPath) != 0) {
    file->error = errno;
    // A file mounted onto its path, another file system: only a copy in
    // place gets past.
    rc = file->error == EBUSY || file->error == EXDEV ? PutInPlace(file) : RC_FILE_CLOSE;
  } else {
    hostlayer_heap_Free(file->heap, file->tempPath);
    file->tempPath = nullptr;
  }
  if (rc != RC_OK) {
    AbandonReplacement(file);
    return rc;
  }
  if (file->tempPath != nullptr) unlink(file->tempPath);
  rc = CloseFile(file) ? RC_OK : RC_FILE_CLOSE;
  if (rc != RC_OK) file->error = errno;
  ReleaseFile(file);
  return rc;
}

void ReserveRoom(ReplacementFile *file, uint64_t size) {
  struct statfs where;
  if (size == 0 || fstatfs(file->fd, &where) != 0) return;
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
