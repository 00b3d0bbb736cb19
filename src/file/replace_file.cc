// Replacement of a file through a staging file: renamed over the target once
// it is complete, or copied into the target where a rename would change the
// file's identity or cannot be made.
#include "file/replace_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/heap_string.h"
#include "file/file.h"
#include "hostlayer.h"

namespace hostlayer {
namespace {

// The kernel's own limit on a chain of symbolic links.
constexpr int kMaxLinkHops = 40;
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

// Creates a hidden sibling of target exclusively, without following a link,
// with the mode that "wb" gives a new file. -1 with errno set on failure.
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

// Writes the staged bytes into the target itself, as "wb" would.
ResultCode CopyIntoTarget(ReplacementFile *file) {
  struct stat staged;
  if (fstat(file->fd, &staged) != 0) return RC_WRITE;
  // Never waits: the target was a regular file a moment ago.
  int target = open(file->targetPath, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
  if (target < 0) return RC_FILE_OPEN;
  ResultCode rc = CopyFileStart(file->heap, file->fd, target, static_cast<uint64_t>(staged.st_size));
  if (rc != RC_OK) rc = RC_WRITE;
  if (close(target) != 0 && rc == RC_OK) rc = RC_FILE_CLOSE;
  return rc;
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
  hostlayer_heap_Free(heap, block);
  return rc;
}

}  // namespace

ResultCode CopyFileStart(void *heap, int from, int to, uint64_t count) {
  off64_t offset = 0;
  if (count == 0) return RC_OK;
  if (CopyWithKernel(from, to, &offset, count) == RC_OK) return RC_OK;
  return CopyWithBlock(heap, from, to, offset, count);
}

ResultCode OpenReplacement(DataClass *data, void *heap, const char *path, ReplaceRule rule,
                           ReplacementFile *out) {
  *out = ReplacementFile{heap, -1, nullptr, nullptr, nullptr, false, false,
                         rule == ReplaceRule::kLastingFile};
  // An empty path names no file; a temporary file must not appear beside it
  // in the working directory.
  if (path[0] == '\0') return RC_FILE_OPEN;

  char *target = nullptr;
  bool exists = false;
  struct stat old;
  ResultCode rc = ResolveTarget(heap, path, rule, &target, &exists, &old);
  if (rc != RC_OK) return rc;
  bool regular = exists && S_ISREG(old.st_mode);
  if (exists && !regular && rule == ReplaceRule::kLastingFile) {
    hostlayer_heap_Free(heap, target);
    rc = hostlayer_file_Open(data, heap, path, "wb", &out->stream);
    if (rc != RC_OK) return rc;
    out->fd = fileno(out->stream);
    out->direct = true;
    return RC_OK;
  }

  char *tempPath = nullptr;
  int fd = CreateTemporary(heap, target, &tempPath);
  int error = fd < 0 ? errno : 0;
  if (fd >= 0) {
    // Other hard links would be cut from the new file, and an owner that
    // cannot be given back would change hands. A file that cannot be
    // written in place is still replaced, as before.
    bool kept = !regular || KeepIdentity(fd, old);
    out->inPlace = regular && (old.st_nlink > 1 || !kept) && Writable(target);
  } else if (regular && (error == EACCES || error == EPERM) && Writable(target)) {
    // The directory refuses new files; the file itself takes them.
    fd = memfd_create("hostlayer-replacement", MFD_CLOEXEC);
    out->inPlace = true;
  } else if (error == ENOMEM) {
    hostlayer_heap_Free(heap, target);
    return RC_OUT_OF_MEMORY;
  }
  if (fd < 0) {
    hostlayer_heap_Free(heap, target);
    return RC_FILE_OPEN;
  }
  out->fd = fd;
  out->tempPath = tempPath;
  out->targetPath = target;
  return RC_OK;
}

ResultCode OpenReplacementStream(ReplacementFile *file) {
  if (file->stream != nullptr) return RC_OK;
  file->stream = fdopen(file->fd, "wb");
  return file->stream != nullptr ? RC_OK : RC_FILE_OPEN;
}

ResultCode SealReplacement(ReplacementFile *file) {
  if (file->stream != nullptr && (fflush(file->stream) != 0 || ferror(file->stream) != 0)) {
    return RC_FILE_CLOSE;
  }
  // Synced before the rename, so that the new name never shows a file whose
  // bytes have not reached the disk. A device takes no sync.
  if (file->synced && file->tempPath != nullptr && fsync(file->fd) != 0) return RC_FILE_CLOSE;
  return RC_OK;
}

ResultCode CommitReplacement(ReplacementFile *file) {
  if (file->direct) {
    ResultCode rc = CloseFile(file) ? RC_OK : RC_FILE_CLOSE;
    ReleaseNames(file);
    return rc;
  }
  ResultCode rc = RC_OK;
  bool renamed = false;
  if (!file->inPlace) {
    renamed = rename(file->tempPath, file->targetPath) == 0;
    if (!renamed && !RenameNeedsInPlace(errno)) rc = RC_FILE_CLOSE;
    file->inPlace = !renamed && rc == RC_OK;
  }
  if (file->inPlace) rc = CopyIntoTarget(file);
  if (!renamed && file->tempPath != nullptr) unlink(file->tempPath);
  if (!CloseFile(file) && rc == RC_OK) rc = RC_FILE_CLOSE;
  ReleaseNames(file);
  return rc;
}

void AbandonReplacement(ReplacementFile *file) {
  CloseFile(file);
  if (file->tempPath != nullptr) unlink(file->tempPath);
  ReleaseNames(file);
}

}  // namespace hostlayer
