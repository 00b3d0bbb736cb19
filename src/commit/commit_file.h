// One file of a commit of cache files: where it is staged and how it goes
// into place, both fixed when it is opened.
#ifndef HOSTLAYER_COMMIT_COMMIT_FILE_H_
#define HOSTLAYER_COMMIT_COMMIT_FILE_H_

#include <stdio.h>

#include "commit/commit_marker.h"
#include "hostlayer.h"

namespace hostlayer {

struct CommitFile {
  void *heap;
  char *target;         // the resolved name the bytes go to
  char *staged;         // the fixed hidden name they are staged at, or null
  Placement placement;  // never changes once opened
  int fd;               // the staged bytes (the device itself for kDirect)
  FILE *stream;         // stdio over fd, or null
  int directory;        // the target's directory, or -1
  int error;            // errno of the call that failed last, for the trace
};

// Opens the file that is to replace target (a resolved heap name the file
// takes over, freed on failure) and decides its placement: a device or FIFO
// is written directly (a FIFO without a reader fails at once); a regular
// file that must keep its identity (other hard links, mounted onto its
// path, an owner that cannot be given back) and that this process may
// write is copied into place; any other is renamed into place, keeping its
// mode, owner and group where it may. Each is staged under its fixed hidden
// name, created exclusively, never through a link; where the directory
// refuses new files, a target the process may write is staged in memory.
// RC_OK, RC_FILE_OPEN or RC_OUT_OF_MEMORY; on failure nothing is left
// (out->error holds the reason).
ResultCode OpenCommitFile(void *heap, char *target, CommitFile *out);

// A stdio stream over the file for its writer: file->stream.
ResultCode OpenCommitStream(CommitFile *file);

// Flushes and syncs the staged bytes, and reserves the room a copy into
// place will need in its target, so that a full file system fails here,
// with the old file untouched. RC_OK, RC_WRITE (no room), RC_FILE_CLOSE.
ResultCode SealCommitFile(CommitFile *file);

// After the commit is decided: puts the sealed file in place (see
// PutMarkedFile); a file staged in memory is copied into its target.
ResultCode PlaceCommitFile(CommitFile *file);

// Before the commit is decided: closes the file and removes its staging,
// leaving the old file whole.
void AbandonCommitFile(CommitFile *file);

// Closes what the file holds and lets its names go, leaving its staging on
// disk (a decided commit cut short still needs it). RC_OK, or RC_FILE_CLOSE
// when the close of a file written directly fails.
ResultCode CloseCommitFile(CommitFile *file);

// The one forward step of a decided commit, for a live writer and for the
// one that finishes a commit another left: the staged bytes go into place
// as the marker says (a rename refused with EBUSY or EXDEV copies them
// instead), synced, and the staged name goes. A staged name no longer
// there was put in place already. RC_OK; RC_FILE_CLOSE (a rename or sync
// refused), RC_WRITE (no room for a copy), RC_FILE_OPEN, RC_OUT_OF_MEMORY,
// with *error the reason. On failure the staged name stays.
ResultCode PutMarkedFile(void *heap, const MarkedFile &file, int *error);

}  // namespace hostlayer

#endif  // HOSTLAYER_COMMIT_COMMIT_FILE_H_
