// Local stream opening: a broker id opens its registered file, an audio
// reference opens a fresh copy of its source, and any other name is a path.
#include "stream/localstream.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "core/trace.h"
#include "file/file.h"
#include "file/replace_file.h"
#include "hostlayer.h"
#include "registry/registry.h"

namespace hostlayer {
namespace {

// Paths up to this size are copied out of the registry before the open.
constexpr size_t kPathCopyBytes = 1024;

// Broker ids are always read with "rb": the registry lists data files, which
// the engine only reads. The registry is held only while the path is copied,
// so that a change waits for no open's system call; a longer path is opened
// under it, so that a change on another thread cannot free it in use.
ResultCode OpenBrokerId(DataClass *data, void *heap, const char *brokerId, FILE **outFile) {
  char path[kPathCopyBytes];
  {
    ReadingRegistry reading(data);
    FileEntry *entry = FirstEntry(data, brokerId);
    if (entry == nullptr) return RC_NOT_FOUND;
    size_t bytes = strlen(entry->fullPath) + 1;
    if (bytes > sizeof path) return hostlayer_file_Open(data, heap, entry->fullPath, "rb", outFile);
    memcpy(path, entry->fullPath, bytes);
  }
  return hostlayer_file_Open(data, heap, path, "rb", outFile);
}

// A stream that reads the copy being made from its start, over a descriptor
// of its own: it keeps this copy's bytes whoever replaces ".daf" next, an
// audio open of another process in the same working directory included.
FILE *OpenOwnReader(int fd) {
  int own = dup(fd);
  if (own < 0) return nullptr;
  FILE *reader = fdopen(own, "rb");
  if (reader == nullptr) close(own);
  return reader;
}

// Streams the source into a replacement of ".daf" and hands out the copy's
// own reader. The copy only takes the place of ".daf" once it is complete: a
// link planted at ".daf" is replaced rather than followed, and a regular
// ".daf" keeps its mode and owner.
ResultCode WriteAudioCopy(DataClass *data, void *heap, const RegularFile &source, FILE **outFile) {
  ReplacementFile copy;
  ResultCode rc = OpenReplacement(data, heap, kAudioCopyName, ReplaceRule::kScratchCopy, &copy);
  if (rc != RC_OK) return rc == RC_OUT_OF_MEMORY ? rc : RC_FAILED;
  ReserveRoom(&copy, static_cast<uint64_t>(source.size));
  rc = CopyFileStart(heap, source.fd, copy.fd, static_cast<uint64_t>(source.size));
  if (rc == RC_OK) rc = SealReplacement(&copy);
  FILE *reader = nullptr;
  if (rc == RC_OK) {
    reader = OpenOwnReader(copy.fd);
    if (reader == nullptr) rc = RC_FILE_OPEN;
  }
  if (rc != RC_OK) {
    AbandonReplacement(&copy);
    return rc == RC_OUT_OF_MEMORY || rc == RC_FILE_OPEN ? rc : RC_FAILED;
  }
  rc = CommitReplacement(&copy);
  if (rc != RC_OK || fseek(reader, 0, SEEK_SET) != 0) {
    fclose(reader);
    return RC_FAILED;
  }
  *outFile = reader;
  return RC_OK;
}

// The copy's line names it by its absolute path: the working directory is
// the engine's, and the person reading the line may not know it.
__attribute__((cold, noinline)) void TraceCopyFailure(ResultCode rc, const char *sourcePath,
                                                      int error) {
  if (!TraceOn()) return;
  const int saved = errno;
  char copy[PATH_MAX + sizeof kAudioCopyName + 1];
  if (getcwd(copy, PATH_MAX) != nullptr) {
    size_t length = strlen(copy);
    snprintf(copy + length, sizeof copy - length, "%s%s", length > 1 ? "/" : "", kAudioCopyName);
  } else {
    snprintf(copy, sizeof copy, "%s", kAudioCopyName);
  }
  TraceFailure("hostlayer_localstream_Open", rc, TraceText(trace_key::kPath, sourcePath),
               TraceText(trace_key::kCopy, copy), TraceErrno(error));
  errno = saved;
}

// A source that is no regular file (a directory, a FIFO, a device) or whose
// size does not fit in 32 bits has no copy: RC_FAILED, never an empty one.
ResultCode CopyAudioSource(DataClass *data, void *heap, const char *sourcePath, const char *mode,
                           FILE **outFile) {
  RegularFile source;
  RegularOpen opened = OpenRegularFile(sourcePath, strchr(mode, '+') != nullptr, &source);
  if (opened != RegularOpen::kOpened) {
    ResultCode failure = opened == RegularOpen::kCannotOpen ? RC_FILE_OPEN : RC_FAILED;
    TraceFailure("hostlayer_localstream_Open", failure, TraceText(trace_key::kPath, sourcePath),
                 OpenFailureReason(errno));
    return failure;
  }
  ResultCode rc = WriteAudioCopy(data, heap, source, outFile);
  if (rc != RC_OK) TraceCopyFailure(rc, sourcePath, errno);
  if (close(source.fd) != 0 && rc == RC_OK) {
    hostlayer_file_Close(*outFile);
    *outFile = nullptr;
    rc = RC_FAILED;
  }
  return rc;
}

ResultCode OpenAudioReference(DataClass *data, void *heap, const char *name, const char *mode,
                              FILE **outFile) {
  const char *colon = strchr(name, ':');
  if (AudioPrefixLength(name) > kAudioPrefixMax) return RC_INVALID_ARG;
  return CopyAudioSource(data, heap, colon + 1, mode, outFile);
}

}  // namespace
}  // namespace hostlayer

extern "C" HOSTLAYER_API ResultCode hostlayer_localstream_Open(DataClass *data, void *heap,
                                                               const char *name, const char *mode,
                                                               FILE **outFile) {
  if (outFile == nullptr) return RC_INVALID_ARG;
  *outFile = nullptr;
  if (name == nullptr || mode == nullptr || data == nullptr) return RC_INVALID_ARG;
  switch (hostlayer::ClassifyLocalName(name, mode)) {
    case hostlayer::NameKind::kBrokerId:
      return hostlayer::OpenBrokerId(data, heap, name, outFile);
    case hostlayer::NameKind::kAudioReference:
      return hostlayer::OpenAudioReference(data, heap, name, mode, outFile);
    case hostlayer::NameKind::kPath:
    case hostlayer::NameKind::kFileUrl:  // never given by the local rule
    case hostlayer::NameKind::kNetworkUrl:
      break;
  }
  return hostlayer_file_OpenUTF8(data, heap, name, mode, outFile);
}
