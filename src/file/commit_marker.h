// The journal of a commit that puts several lasting files in place: one
// empty marker file, present from the moment the commit is decided until
// every file stands at its name. Each file is staged under its fixed hidden
// name and renamed into place, so while the marker stands a file whose
// hidden name still exists is not yet in place. Without the marker the
// hidden names are what a writer left that died before it decided.
#ifndef HOSTLAYER_FILE_COMMIT_MARKER_H_
#define HOSTLAYER_FILE_COMMIT_MARKER_H_

#include "hostlayer.h"

namespace hostlayer {

// The marker beside path, "<directory>.<name>.commit~", as a heap string;
// null when memory runs out.
char *CommitMarkerName(void *heap, const char *path);

// Creates the marker exclusively and syncs its directory, so that the
// decision survives a power loss. The count directories (-1 for none) hold
// the staged files' hidden names: each that is not the marker's own is
// synced first, so that no marker can outlive a power loss without the
// names it stands for. False with *error set on failure (no marker left).
bool MarkCommit(void *heap, const char *marker, const int *directories, int count, int *error);

// Whether the marker stands.
bool CommitMarked(const char *marker);

// Removes the marker once every file is in place and synced.
void UnmarkCommit(const char *marker);

// Under the writers' lock, before a store: finishes the commit of the
// lasting files at paths that a dead writer decided (renames each staged
// file still at its hidden name into place, syncs the directories, removes
// the marker), or, without a marker, removes the staging files of one that
// died before it decided. RC_OK; RC_FILE_CLOSE when a rename or sync fails
// (*error holds the reason; the marker stays, so the pair still reads
// whole); RC_OUT_OF_MEMORY.
ResultCode FinishLeftCommit(void *heap, const char *const *paths, int count, const char *marker,
                            int *error);

// Where a reader takes the lasting file at path from: with the marker
// standing and its hidden name present, that name (*outPending, a heap
// string the caller frees), else path itself (*outPending null).
// RC_OK or RC_OUT_OF_MEMORY.
ResultCode ReadPathOf(void *heap, const char *path, bool marked, char **outPending);

}  // namespace hostlayer

#endif  // HOSTLAYER_FILE_COMMIT_MARKER_H_
