// Writing a file that replaces another one whole or not at all, and keeps
// the identity (inode, mode, owner and group) of the file it replaces.
#ifndef HOSTLAYER_FILE_REPLACE_FILE_H_
#define HOSTLAYER_FILE_REPLACE_FILE_H_

#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include "hostlayer.h"

namespace hostlayer {

// How a path is taken over: the layer's scratch copy (".daf"), never
// synced. Whatever stands at the path that is no regular file (a link, a
// device, a directory) is replaced by the new file, never followed or
// written through. (The cache files have a commit of their own:
// commit/cache_pair.h.)
enum class ReplaceRule {
  kScratchCopy,
};

// A file being written to take the place of a path. The bytes go to a
// staging file in the target's directory: an unnamed one where the file
// system has them (nothing stays behind should the process die), else a
// hidden one beside the target. The commit renames it over the target, so
// that a new file gets 0666 less the umask and a replaced one keeps its
// mode, owner and group. Where a rename cannot keep the file (it has other
// hard links, its owner cannot be given back, it is mounted onto its path,
// or its directory refuses new files while the file itself is writable)
// the commit copies the bytes into the file in place, after reserving their
// room. A directory that refuses new files stages the bytes in an
// anonymous memory file.
struct ReplacementFile {
  void *heap;
  int fd;            // where the bytes go
  FILE *stream;      // stdio over fd, for a writer that made one, or null
  char *tempPath;    // the name the staged bytes stand at beside the target, or null
  char *targetPath;  // the file that gets the bytes
  bool inPlace;      // the commit copies the bytes into the target
  bool unnamed;      // fd is an unnamed staging file, linked in by the commit
  int directory;     // the target's directory, for the unnamed file, or -1
  int error;         // errno of the call that failed last, for the trace
};

// Opens the file that is to replace path under rule. A named staging file
// is created exclusively, never through a link. RC_OK, RC_FILE_OPEN or
// RC_OUT_OF_MEMORY; on failure nothing is left open, created or allocated
// (out->error holds the reason).
ResultCode OpenReplacement(DataClass *data, void *heap, const char *path, ReplaceRule rule,
                           ReplacementFile *out);

// Flushes the bytes written, so that only the commit remains.
// RC_OK, or RC_FILE_CLOSE when the flush fails.
ResultCode SealReplacement(ReplacementFile *file);

// Puts the sealed file in place: renamed over the target, or copied into it
// (see ReplacementFile). RC_OK; RC_FILE_OPEN, RC_WRITE, RC_FILE_CLOSE or
// RC_OUT_OF_MEMORY (file->error holds the reason), the old file then
// whole unless a copy in place failed part-way. The file is released
// either way. A descriptor duplicated from its fd before the commit goes on
// reading the bytes written, whatever becomes of the path.
ResultCode CommitReplacement(ReplacementFile *file);

// The first size bytes of from become the bytes of the regular file at
// target, which keeps its inode: room for them reserved first (so that a
// full file system fails before a byte changes), then copied, the file cut
// to their size and given a modification time it never had (readers that
// compare times see the change however coarse the clock), and synced when
// sync is set. RC_OK; RC_FILE_OPEN (target cannot be opened for update or
// is no regular file); RC_WRITE (no room, a refused write); RC_FILE_CLOSE
// (the sync); RC_OUT_OF_MEMORY. *error gets the reason.
ResultCode WriteInPlace(void *heap, int from, off_t size, const char *target, bool sync,
                        int *error);

// Reserves room for size bytes from the start of the regular file at
// target, without changing a byte or its size. False with *error set (ENOSPC
// where no room is left); a file system that cannot reserve passes.
bool ReserveInPlace(const char *target, off_t size, int *error);

// Reserves room for the size bytes about to be written to the staging file,
// so that the file system places them at once rather than page by page, and
// a rename over an old file has no placement left to force (ext4 writes a
// file back when it is renamed over another while its blocks are still to
// be placed). The file's size still comes from the bytes written. A file
// system that keeps its files in memory (tmpfs, an anonymous memory file)
// gets no reserve, which would zero the pages the writes then fill; one that
// cannot reserve, or has no room, is left to the writes to report.
void ReserveRoom(ReplacementFile *file, uint64_t size);

// Closes the stream over a file being written, or its descriptor when it
// has none, and clears both. False when the close fails.
bool CloseStreamOrDescriptor(FILE **stream, int *fd);

// Closes the file and removes the staging file, leaving the old file whole.
void AbandonReplacement(ReplacementFile *file);

// Copies the first count bytes of from to the current offset of to, leaving
// the offset of from as it was: copy_file_range (which lets a file system
// clone the bytes or copy them on its own side) and a splice through a pipe
// of up to 1 MiB, the pipe first where to's file system copies page by page
// (ext4, tmpfs), else after copy_file_range, which refuses most copies
// across file systems. What both leave, from the bytes written on, goes
// through a read and write loop of one heap block of at most 64 KiB, which
// tells an early end from a failed write. No step holds more than that
// block in the process. RC_OK, RC_READ when from ends early or fails,
// RC_WRITE, RC_OUT_OF_MEMORY.
ResultCode CopyFileStart(void *heap, int from, int to, uint64_t count);

}  // namespace hostlayer

#endif  // HOSTLAYER_FILE_REPLACE_FILE_H_
