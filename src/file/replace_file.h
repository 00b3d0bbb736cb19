// Writing a file that replaces another one whole or not at all, and keeps
// the identity (inode, mode, owner and group) of the file it replaces.
#ifndef HOSTLAYER_FILE_REPLACE_FILE_H_
#define HOSTLAYER_FILE_REPLACE_FILE_H_

#include <stdint.h>
#include <stdio.h>

#include "hostlayer.h"

namespace hostlayer {

// How a path is taken over.
enum class ReplaceRule {
  // A file that must outlive the process (the cache files): synced before
  // it takes the place of the old one. A symbolic link is followed to the
  // file it finally names, which is replaced in its own directory; a device
  // or FIFO is written in place, since a rename would replace the node.
  kLastingFile,
  // The layer's scratch copy (".daf"), never synced. Whatever stands at the
  // path that is no regular file (a link, a device, a directory) is
  // replaced by the new file, never followed or written through.
  kScratchCopy,
};

// A file being written to take the place of a path. The bytes go to a
// staging file: a new temporary file beside the target, which the commit
// renames over it, so that a new file gets 0666 less the umask and a
// replaced one keeps its mode, owner and group. Where a rename cannot keep
// the file (it has other hard links, its owner cannot be given back, it is
// mounted onto its path, or its directory refuses new files while the file
// itself is writable) the commit writes the bytes into the file in place, as
// an "wb" open would, with every write and the close checked. A directory
// that refuses new files stages the bytes in an anonymous memory file.
struct ReplacementFile {
  void *heap;
  int fd;            // where the bytes go
  FILE *stream;      // stdio over fd, once OpenReplacementStream made it, or null
  char *tempPath;    // the staging file beside the target, or null
  char *targetPath;  // the file that gets the bytes
  bool direct;       // fd is the target itself (a device or FIFO)
  bool inPlace;      // the commit copies the bytes into the target
  bool synced;       // sealed with a sync
};

// Opens the file that is to replace path under rule. The temporary file is
// created exclusively, never through a link. RC_OK, RC_FILE_OPEN or
// RC_OUT_OF_MEMORY; on failure nothing is left open, created or allocated.
ResultCode OpenReplacement(DataClass *data, void *heap, const char *path, ReplaceRule rule,
                           ReplacementFile *out);

// Puts a stdio stream over the file for writers that use one: file->stream.
// RC_OK, or RC_FILE_OPEN when it cannot be made (the file stays open).
ResultCode OpenReplacementStream(ReplacementFile *file);

// Flushes the bytes written (and syncs those of a lasting file), so that
// only the commit remains.
// RC_OK, or RC_FILE_CLOSE when either fails.
ResultCode SealReplacement(ReplacementFile *file);

// Puts the sealed file in place: renamed over the target, or copied into it.
// RC_OK; RC_FILE_OPEN, RC_WRITE or RC_FILE_CLOSE for the open, a write or
// the close of an in-place write that failed (the target then holds what
// was written); RC_FILE_CLOSE when the rename or the close fails. A
// temporary file never stays behind, and file is released either way. A
// descriptor duplicated from file->fd before the commit goes on reading the
// bytes written, whatever later becomes of the path.
ResultCode CommitReplacement(ReplacementFile *file);

// Closes the file and removes the temporary file, leaving the old file whole.
void AbandonReplacement(ReplacementFile *file);

// Copies the first count bytes of from to the current offset of to:
// copy_file_range where the file systems allow it, else a read and write
// loop through one heap block of at most 64 KiB. RC_OK, RC_READ when from
// ends early or fails, RC_WRITE, RC_OUT_OF_MEMORY.
ResultCode CopyFileStart(void *heap, int from, int to, uint64_t count);

}  // namespace hostlayer

#endif  // HOSTLAYER_FILE_REPLACE_FILE_H_
