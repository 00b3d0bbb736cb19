// Writing a file that replaces another one whole or not at all.
#ifndef HOSTLAYER_DATA_REPLACE_FILE_H_
#define HOSTLAYER_DATA_REPLACE_FILE_H_

#include <stdio.h>

#include "hostlayer.h"

namespace hostlayer {

// A file being written to take the place of a path. A regular file (or a
// path that does not exist yet) is written to a new temporary file beside the
// file it replaces, which a commit renames over it; a symbolic link is
// followed to the file it finally names, and that file is replaced in its own
// directory. Anything else that exists (a device, a FIFO) is written in place,
// since a rename would replace the node itself.
struct ReplacementFile {
  void *heap;
  FILE *stream;      // write through the file primitives
  char *tempPath;    // the temporary file, or null when written in place
  char *targetPath;  // the file the temporary file is renamed to, or null
};

// Opens the file that is to replace path. The temporary file is created
// exclusively, never through a link, with the mode that "wb" gives a new file.
// RC_OK, RC_FILE_OPEN or RC_OUT_OF_MEMORY; on failure nothing is left open,
// created or allocated.
ResultCode OpenReplacement(DataClass *data, void *heap, const char *path, ReplacementFile *out);

// Completes the file and puts it in place: flush, sync, close and rename.
// RC_OK, or RC_FILE_CLOSE when any of these fails; the temporary file is then
// removed and the old file is left whole.
ResultCode CommitReplacement(ReplacementFile *file);

// Closes the file and removes the temporary file, leaving the old file whole.
void AbandonReplacement(ReplacementFile *file);

}  // namespace hostlayer

#endif  // HOSTLAYER_DATA_REPLACE_FILE_H_
