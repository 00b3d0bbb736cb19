// The journal of a commit of cache files: one small file beside the list
// file, made once every file of the commit is staged and synced under its
// fixed hidden name, and removed once every file stands at its own name.
// It names each file of the commit (target, staged name, how it goes into
// place), so that whoever finds it, by whatever header path, can read the
// new files through it and finish the commit.
#ifndef HOSTLAYER_COMMIT_COMMIT_MARKER_H_
#define HOSTLAYER_COMMIT_COMMIT_MARKER_H_

#include <stdint.h>

#include "hostlayer.h"

namespace hostlayer {

// How a staged file goes into place; fixed when the file is opened.
enum class Placement : uint8_t {
  kRename,  // renamed over its target (a new inode at the name)
  kCopy,    // copied into its target, which keeps its identity
  kDirect,  // a device or FIFO, written directly: no commit
  kMemory,  // staged in memory (the directory refuses new files), then copied
};

struct MarkedFile {
  Placement placement;  // kRename or kCopy
  char *target;         // heap strings
  char *staged;
};

constexpr int kMaxMarkedFiles = 2;

struct CommitMarker {
  int count;
  MarkedFile files[kMaxMarkedFiles];
};

// The marker beside the resolved list file, "<directory>.<name>.commit~",
// and the fixed staging name beside a resolved target,
// "<directory>.<name>.pending~", as heap strings; null when memory runs out.
char *CommitMarkerName(void *heap, const char *list);
char *StagedName(void *heap, const char *target);
// The name a marker is written at before it is renamed into place,
// "<marker>~"; one a cut writer left goes with the next store.
char *MarkerDraftName(void *heap, const char *marker);

// Writes and syncs the marker, renames it into place and syncs its
// directory: from then on the commit is decided. False with *error set on
// failure, and then no marker stands.
bool MarkCommit(void *heap, const char *marker, const CommitMarker &commit, int *error);

enum class MarkerRead {
  kNone,      // no marker: no commit was decided
  kCut,       // a marker cut before it was whole: not decided either
  kDecided,   // *out names the files of a decided commit
  kFailed,    // it could not be read (*error), or memory ran out (ENOMEM)
};

// Reads the marker open at fd into *out (heap strings: ReleaseMarker). An
// empty marker, as older writers made, stands for list and header renamed
// from their fixed staging names.
MarkerRead ReadMarker(void *heap, int fd, const char *list, const char *header,
                      CommitMarker *out, int *error);

void ReleaseMarker(void *heap, CommitMarker *commit);

// The marked file whose target is target, or null.
const MarkedFile *MarkedFileOf(const CommitMarker &commit, const char *target);

}  // namespace hostlayer

#endif  // HOSTLAYER_COMMIT_COMMIT_MARKER_H_
