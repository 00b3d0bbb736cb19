// The marker's bytes: a first line, then per file its placement letter
// ('r' or 'c'), its target and its staged name, each name ended by a NUL,
// then a '.' that shows the marker was written whole. Names are absolute
// and resolved, so any byte but NUL may stand in them.
#include "commit/commit_marker.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/heap_string.h"
#include "file/directory.h"
#include "file/file.h"
#include "hostlayer.h"

namespace hostlayer {
namespace {

constexpr char kFirstLine[] = "hostlayer cache commit 1\n";
constexpr size_t kFirstLineLength = sizeof kFirstLine - 1;
// Far above what two resolved names and the first line take.
constexpr uint32_t kMaxMarkerBytes = 4 * 4096 + 64;

// A sibling name ends in 8 digits, which suffix (at most 8 bytes with its
// NUL) replaces.
char *SiblingWithSuffix(void *heap, const char *path, const char *suffix) {
  char *name = NewSiblingName(heap, path);
  if (name != nullptr) memcpy(name + strlen(name) - 8, suffix, strlen(suffix) + 1);
  return name;
}

bool WriteWhole(int fd, const char *bytes, size_t length) {
  while (length > 0) {
    ssize_t written = write(fd, bytes, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (written == 0) errno = EIO;
      return false;
    }
    bytes += written;
    length -= static_cast<size_t>(written);
  }
  return true;
}

// Appends text and its NUL at *at, within limit.
bool Put(char *buffer, size_t *at, size_t limit, const char *text, size_t length) {
  if (*at + length > limit) return false;
  memcpy(buffer + *at, text, length);
  *at += length;
  return true;
}

// One NUL-ended name from the bytes at *at, as a heap string.
MarkerRead TakeName(void *heap, const char *bytes, size_t size, size_t *at, char **out) {
  const char *end = static_cast<const char *>(memchr(bytes + *at, '\0', size - *at));
  if (end == nullptr || end == bytes + *at) return MarkerRead::kCut;
  *out = HeapCopyBytes(heap, bytes + *at, static_cast<size_t>(end - (bytes + *at)));
  if (*out == nullptr) return MarkerRead::kFailed;
  *at = static_cast<size_t>(end - bytes) + 1;
  return MarkerRead::kDecided;
}

// A writer stages each file at its target's fixed staging name and nowhere
// else: a marker naming another (which no writer made) is no decision, and
// its names are dropped, so that nothing is read, renamed or removed
// through them.
MarkerRead StagedBesideTarget(void *heap, MarkedFile &file) {
  char *fixed = StagedName(heap, file.target);
  if (fixed == nullptr) return MarkerRead::kFailed;
  bool same = strcmp(fixed, file.staged) == 0;
  hostlayer_heap_Free(heap, fixed);
  if (same) return MarkerRead::kDecided;
  hostlayer_heap_Free(heap, file.staged);
  file.staged = nullptr;
  return MarkerRead::kCut;
}

MarkerRead Parse(void *heap, const char *bytes, size_t size, CommitMarker *out) {
  if (size < kFirstLineLength || memcmp(bytes, kFirstLine, kFirstLineLength) != 0) {
    return MarkerRead::kCut;
  }
  size_t at = kFirstLineLength;
  while (at < size && bytes[at] != '.') {
    if (out->count == kMaxMarkedFiles || (bytes[at] != 'r' && bytes[at] != 'c')) {
      return MarkerRead::kCut;
    }
    MarkedFile &file = out->files[out->count++];
    file.placement = bytes[at] == 'r' ? Placement::kRename : Placement::kCopy;
    ++at;
    MarkerRead read = TakeName(heap, bytes, size, &at, &file.target);
    if (read == MarkerRead::kDecided) read = TakeName(heap, bytes, size, &at, &file.staged);
    if (read == MarkerRead::kDecided) read = StagedBesideTarget(heap, file);
    if (read != MarkerRead::kDecided) return read;
  }
  return at + 1 == size ? MarkerRead::kDecided : MarkerRead::kCut;
}

// What an empty marker of an older writer stands for.
MarkerRead OlderMarker(void *heap, const char *list, const char *header, CommitMarker *out) {
  const char *targets[] = {list, header};
  for (const char *target : targets) {
    if (target == nullptr) continue;
    MarkedFile &file = out->files[out->count++];
    file.placement = Placement::kRename;
    file.target = HeapCopyString(heap, target);
    file.staged = StagedName(heap, target);
    if (file.target == nullptr || file.staged == nullptr) return MarkerRead::kFailed;
  }
  return MarkerRead::kDecided;
}

}  // namespace

char *CommitMarkerName(void *heap, const char *list) {
  return SiblingWithSuffix(heap, list, "commit~");
}

char *MarkerDraftName(void *heap, const char *marker) {
  size_t length = strlen(marker);
  char *name = static_cast<char *>(hostlayer_heap_Malloc(heap, static_cast<uint32_t>(length + 2)));
  if (name == nullptr) return nullptr;
  // "...commit~" becomes "...commit~~".
  memcpy(name, marker, length);
  name[length] = '~';
  name[length + 1] = '\0';
  return name;
}

char *StagedName(void *heap, const char *target) {
  // Not 8 hex digits, so never the name of another hidden sibling.
  return SiblingWithSuffix(heap, target, "pending~");
}

bool MarkCommit(void *heap, const char *marker, const CommitMarker &commit, int *error) {
  char bytes[kMaxMarkerBytes];
  size_t at = 0;
  bool fits = Put(bytes, &at, sizeof bytes, kFirstLine, kFirstLineLength);
  for (int i = 0; i < commit.count && fits; ++i) {
    const MarkedFile &file = commit.files[i];
    fits = Put(bytes, &at, sizeof bytes, file.placement == Placement::kRename ? "r" : "c", 1) &&
           Put(bytes, &at, sizeof bytes, file.target, strlen(file.target) + 1) &&
           Put(bytes, &at, sizeof bytes, file.staged, strlen(file.staged) + 1);
  }
  if (!fits || !Put(bytes, &at, sizeof bytes, ".", 1)) {
    *error = ENAMETOOLONG;
    return false;
  }
  // Written whole and synced under a name of its own, then renamed into
  // place: a marker never stands empty or cut (an empty one is an older
  // writer's, with another meaning).
  char *making = MarkerDraftName(heap, marker);
  if (making == nullptr) {
    *error = ENOMEM;
    return false;
  }
  int fd = open(making, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  bool made = fd >= 0 && WriteWhole(fd, bytes, at) && fsync(fd) == 0;
  if (!made) *error = errno;
  if (fd >= 0 && close(fd) != 0 && made) {
    *error = errno;
    made = false;
  }
  if (made && rename(making, marker) != 0) {
    *error = errno;
    made = false;
  }
  int directory = made ? OpenDirectoryOf(heap, marker) : -1;
  if (made && (directory < 0 || !SyncDirectory(directory))) {
    *error = errno;
    (void)unlink(marker);
    made = false;
  }
  if (directory >= 0) close(directory);
  if (!made) (void)unlink(making);
  hostlayer_heap_Free(heap, making);
  return made;
}

MarkerRead ReadMarker(void *heap, int fd, const char *list, const char *header,
                      CommitMarker *out, int *error) {
  *out = CommitMarker{};
  struct stat info;
  if (fstat(fd, &info) != 0) {
    *error = errno;
    return MarkerRead::kFailed;
  }
  if (info.st_size == 0) {
    MarkerRead read = OlderMarker(heap, list, header, out);
    if (read == MarkerRead::kFailed) *error = ENOMEM;
    return read;
  }
  if (info.st_size > static_cast<off_t>(kMaxMarkerBytes)) return MarkerRead::kCut;
  char bytes[kMaxMarkerBytes];
  size_t size = 0;
  for (;;) {
    ssize_t got = pread(fd, bytes + size, sizeof bytes - size, static_cast<off_t>(size));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *error = errno;
      return MarkerRead::kFailed;
    }
    if (got == 0 || size + static_cast<size_t>(got) == sizeof bytes) {
      size += static_cast<size_t>(got);
      break;
    }
    size += static_cast<size_t>(got);
  }
  MarkerRead read = Parse(heap, bytes, size, out);
  if (read == MarkerRead::kFailed) *error = ENOMEM;
  return read;
}

void ReleaseMarker(void *heap, CommitMarker *commit) {
  for (int i = 0; i < commit->count; ++i) {
    hostlayer_heap_Free(heap, commit->files[i].target);
    hostlayer_heap_Free(heap, commit->files[i].staged);
  }
  *commit = CommitMarker{};
}

const MarkedFile *MarkedFileOf(const CommitMarker &commit, const char *target) {
  if (target == nullptr) return nullptr;
  for (int i = 0; i < commit.count; ++i) {
    if (commit.files[i].target != nullptr && strcmp(commit.files[i].target, target) == 0) {
      return &commit.files[i];
    }
  }
  return nullptr;
}

}  // namespace hostlayer
