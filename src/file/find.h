// The directory reading of the scan: the entries of open directories, sorted
// by the same rule as hostlayer_find_Next, asking the file system only what
// the type an entry has in its directory does not already say.
#ifndef HOSTLAYER_FILE_FIND_H_
#define HOSTLAYER_FILE_FIND_H_

#include <stdint.h>
#include <sys/types.h>

#include "hostlayer.h"

namespace hostlayer {

// The kind of an entry named name: a directory wins, then the last four
// bytes of the name decide. Every enumeration sorts its entries with it.
EntryKind KindOf(bool isDirectory, const char *name);

// The bytes an open directory's entries are read into (getdents64), one
// block for each depth of a walk: made from the walk's heap the first time
// the walk reaches that depth and reused by every directory there after,
// where a directory stream would allocate one for each directory.
struct EntryBlock;

// The blocks of one walk; FreeEntryBlocks frees them when it ends.
struct EntryBlocks {
  void *heap;
  EntryBlock *first;
};
void FreeEntryBlocks(EntryBlocks *blocks);

// One directory open for a walk. searchable is -1 until an entry's kind
// needs to know whether names can be looked up in the directory; askByPath
// is set when the joined paths of its entries do not name them (its path
// ends in a backslash, to which no "/" is added), and every entry is then
// asked for, and opened, by its joined path. Entries from at to end of the
// block are read and not yet delivered.
// records counts the records taken from the block so far, "." and ".."
// included.
struct DirectoryReader {
  int fd;
  int searchable;
  bool askByPath;
  EntryBlock *block;
  uint32_t at;
  uint32_t end;
  uint32_t records;
};

// "." and "..", which every enumeration passes over.
bool IsDotOrDotDot(const char *name);
// The directory-entry type (DT_*) of an entry whose type the directory did
// not give, from the mode its stat (not following links) gave.
unsigned char EntryTypeOf(mode_t mode);

// Whether a path joined onto directory (length bytes) gets a "/" between:
// not after a separator, nor after an empty directory, so that the name
// stays relative. hostlayer_CombinePath and the readers ahead join by it.
bool NeedsSeparator(const char *directory, size_t length);

// Opens the directory at path, reading it into the first block of blocks.
// RC_OK; RC_NOT_FOUND when it cannot be opened as a directory;
// RC_OUT_OF_MEMORY or RC_SYSTEM when the process ran out of memory or
// descriptors (not a missing directory).
ResultCode OpenDirectory(const char *path, EntryBlocks *blocks, DirectoryReader *out);

// Opens the subdirectory name of parent, whose full path is fullPath (as
// made by hostlayer_CombinePath). An entry that NextEntry marked byPath (a
// link) is opened by its full path, which resolves it as every other use of
// the path will; anything else relative to the parent, which gives the same
// directory without resolving the path again from its start. Codes as
// OpenDirectory. The subdirectory is read into the block after its parent's.
ResultCode OpenSubdirectory(EntryBlocks *blocks, const DirectoryReader &parent, const char *name,
                            const char *fullPath, bool byPath, DirectoryReader *out);

// The device and inode of an open directory; false when they cannot be had.
bool IdentifyOpenDirectory(const DirectoryReader &reader, dev_t *device, ino_t *inode);

// Delivers the next entry of reader other than "." and "..": *outName is the
// reader's own copy of the name, valid until the next call on the
// reader; *outKind is what hostlayer_find_Next would give for it (dirPath is
// the path the reader was opened by); *outByPath says whether the entry is
// to be opened by its full path (a symbolic link). Only a link, or an entry
// whose type the directory does not give, is asked for with stat. RC_OK;
// RC_NOT_FOUND at the end (a failed read cannot be told from it); RC_OUT_OF_MEMORY when the full path of a
// link cannot be made (the entry is consumed, the kind stays ENTRY_OTHER).
ResultCode NextEntry(DirectoryReader *reader, void *heap, const char *dirPath,
                     const char **outName, EntryKind *outKind, bool *outByPath);

// How far a walk is through the directory of reader: the share of its
// records before the one last delivered (*before) and that one's share
// (*current). False unless the directory came in one read, whose size then
// tells its whole.
bool Progress(const DirectoryReader &reader, double *before, double *current);

// Closes the reader. RC_OK, or RC_SYSTEM when close fails (the reader is
// closed either way).
ResultCode CloseDirectory(DirectoryReader *reader);

}  // namespace hostlayer

#endif  // HOSTLAYER_FILE_FIND_H_
