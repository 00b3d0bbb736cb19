// Atomic replacement of a file: a new temporary file in the target's own
// directory, renamed over the target once it is complete.
#include "data/replace_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "hostlayer.h"

namespace hostlayer {
namespace {

// The kernel's own limit on a chain of symbolic links.
constexpr int kMaxLinkHops = 40;
// Tries at a fresh temporary name before giving up.
constexpr int kMaxNameTries = 64;
// A temporary name keeps at most this much of the target's name, so that it
// stays within the length a directory entry may have.
constexpr size_t kMaxBaseKept = 200;

char *CopyBytes(void *heap, const char *bytes, size_t length) {
  char *copy = static_cast<char *>(hostlayer_heap_Malloc(heap, static_cast<uint32_t>(length + 1)));
  if (copy == nullptr) return nullptr;
  memcpy(copy, bytes, length);
  copy[length] = '\0';
  return copy;
}

// Length of the directory part of path, its last "/" included; 0 when path
// has no directory part.
size_t DirectoryLength(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash == nullptr ? 0 : static_cast<size_t>(slash - path) + 1;
}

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

// Follows symbolic links from path to the name that is no link: the file to
// replace, which need not exist. *outExists and *outRegular describe it.
ResultCode ResolveTarget(void *heap, const char *path, char **outTarget, bool *outExists,
                         bool *outRegular) {
  char *current = CopyBytes(heap, path, strlen(path));
  if (current == nullptr) return RC_OUT_OF_MEMORY;
  ResultCode rc = RC_OK;
  for (int hops = 0;; ++hops) {
    struct stat info;
    if (lstat(current, &info) != 0) {
      *outExists = false;
      *outRegular = false;
      break;
    }
    if (!S_ISLNK(info.st_mode)) {
      *outExists = true;
      *outRegular = S_ISREG(info.st_mode);
      break;
    }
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

// A value that differs between processes and between calls, for temporary
// names; uniqueness itself comes from the exclusive creation.
uint32_t NameSeed(int attempt) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  uint64_t mixed = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 30) ^
                   (static_cast<uint64_t>(getpid()) << 20) ^ static_cast<uint64_t>(attempt);
  mixed *= 0x9E3779B97F4A7C15ull;
  return static_cast<uint32_t>(mixed >> 32);
}

// Creates "<directory>.<name>.<8 hex digits>" beside target, exclusively and
// without following a link. The mode is 0666 less the umask, as for "wb".
ResultCode CreateTemporary(void *heap, const char *target, char **outPath, int *outFd) {
  size_t directory = DirectoryLength(target);
  const char *base = target + directory;
  size_t baseKept = strnlen(base, kMaxBaseKept);
  // "." + base + "." + 8 hex digits + NUL
  size_t size = directory + 1 + baseKept + 1 + 8 + 1;
  char *path = static_cast<char *>(hostlayer_heap_Malloc(heap, static_cast<uint32_t>(size)));
  if (path == nullptr) return RC_OUT_OF_MEMORY;
  memcpy(path, target, directory);
  path[directory] = '.';
  memcpy(path + directory + 1, base, baseKept);
  char *suffix = path + directory + 1 + baseKept;
  for (int attempt = 0; attempt < kMaxNameTries; ++attempt) {
    snprintf(suffix, 10, ".%08x", static_cast<unsigned>(NameSeed(attempt)));
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      *outPath = path;
      *outFd = fd;
      return RC_OK;
    }
    if (errno != EEXIST) break;
  }
  hostlayer_heap_Free(heap, path);
  return RC_FILE_OPEN;
}

void ReleaseNames(ReplacementFile *file) {
  hostlayer_heap_Free(file->heap, file->tempPath);
  hostlayer_heap_Free(file->heap, file->targetPath);
  file->tempPath = nullptr;
  file->targetPath = nullptr;
}

}  // namespace

ResultCode OpenReplacement(DataClass *data, void *heap, const char *path, ReplacementFile *out) {
  out->heap = heap;
  out->stream = nullptr;
  out->tempPath = nullptr;
  out->targetPath = nullptr;
  // An empty path names no file; a temporary file must not appear beside it
  // in the working directory.
  if (path[0] == '\0') return RC_FILE_OPEN;

  char *target = nullptr;
  bool exists = false;
  bool regular = false;
  ResultCode rc = ResolveTarget(heap, path, &target, &exists, &regular);
  if (rc != RC_OK) return rc;
  if (exists && !regular) {
    hostlayer_heap_Free(heap, target);
    return hostlayer_file_Open(data, heap, path, "wb", &out->stream);
  }

  char *tempPath = nullptr;
  int fd = -1;
  rc = CreateTemporary(heap, target, &tempPath, &fd);
  if (rc != RC_OK) {
    hostlayer_heap_Free(heap, target);
    return rc;
  }
  FILE *stream = fdopen(fd, "wb");
  if (stream == nullptr) {
    close(fd);
    unlink(tempPath);
    hostlayer_heap_Free(heap, tempPath);
    hostlayer_heap_Free(heap, target);
    return RC_FILE_OPEN;
  }
  out->stream = stream;
  out->tempPath = tempPath;
  out->targetPath = target;
  return RC_OK;
}

ResultCode CommitReplacement(ReplacementFile *file) {
  ResultCode rc = RC_OK;
  // Synced before the rename, so that the new name never shows a file whose
  // bytes have not reached the disk.
  if (file->tempPath != nullptr &&
      (fflush(file->stream) != 0 || fsync(fileno(file->stream)) != 0)) {
    rc = RC_FILE_CLOSE;
  }
  ResultCode closed = hostlayer_file_Close(file->stream);
  file->stream = nullptr;
  if (rc == RC_OK) rc = closed;
  if (file->tempPath != nullptr) {
    if (rc == RC_OK && rename(file->tempPath, file->targetPath) != 0) rc = RC_FILE_CLOSE;
    if (rc != RC_OK) unlink(file->tempPath);
  }
  ReleaseNames(file);
  return rc;
}

void AbandonReplacement(ReplacementFile *file) {
  if (file->stream != nullptr) hostlayer_file_Close(file->stream);
  file->stream = nullptr;
  if (file->tempPath != nullptr) unlink(file->tempPath);
  ReleaseNames(file);
}

}  // namespace hostlayer
