// Writing a file that replaces another one whole or not at all, and keeps
// the identity (inode, mode, owner and group) of the file it replaces.
#ifndef HOSTLAYER_FILE_REPLACE_FILE_H_
#define HOSTLAYER_FILE_REPLACE_FILE_H_

#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include "hostlayer.h"

namespace hostlayer {

// How a path is taken over.
enum class ReplaceRule {
  // A file that must outlive the process (the cache files): synced before
  // it takes the place of the old one, and its directory synced after. A
  // symbolic link is followed to the file it finally names, which is
  // replaced in its own directory; a device or FIFO is written directly,
  // since a rename would replace the node. Its staging name beside the
  // target is fixed, so that one a killed writer left can be found: the
  // caller keeps other writers of the same path out and finishes or removes
  // what a killed writer left (FinishLeftCommit) before it stages.
  kLastingFile,
  // The layer's scratch copy (".daf"), never synced. Whatever stands at the
  // path that is no regular file (a link, a device, a directory) is
  // replaced by the new file, never followed or written through.
  kScratchCopy,
};

// How the commit put the new bytes where the old ones were, which tells how
// to take them back.
enum class Placement : uint8_t {
  kNone,
  kRenamed,    // renamed over the target (an old file, if any, is gone)
  kInPlace,    // copied into the target; the old bytes are kept aside
};

// The old bytes of a target written in place, kept until the commit is
// final, and the room the new ones need, reserved beforehand.
struct InPlaceWrite {
  int target;     // the target opened for update, or -1
  int saved;      // an anonymous memory file holding its old bytes, or -1
  off_t oldSize;  // the target's size before the write
  off_t newSize;  // the staged size
};

// A file being written to take the place of a path. The bytes go to a
// staging file in the target's directory: an unnamed one where the file
// system has them (nothing stays behind should the process die), else a
// hidden one beside the target. The commit renames it over the target, so
// that a new file gets 0666 less the umask and a replaced one keeps its
// mode, owner and group. Where a rename cannot keep the file (it has other
// hard links, its owner cannot be given back, it is mounted onto its path,
// or its directory refuses new files while the file itself is writable)
// the commit writes the bytes into the file in place, keeping the old bytes
// aside until the new ones are synced. A directory that refuses new files
// stages the bytes in an anonymous memory file.
struct ReplacementFile {
  void *heap;
  int fd;            // where the bytes go
  FILE *stream;      // stdio over fd, once OpenReplacementStream made it, or null
  char *tempPath;    // the name the staged bytes stand at beside the target, or null
  char *targetPath;  // the file that gets the bytes
  ReplaceRule rule;
  bool direct;    // fd is the target itself (a device or FIFO)
  bool inPlace;   // the commit copies the bytes into the target
  bool unnamed;   // fd is an unnamed staging file, linked in by the commit
  bool existed;   // a file stood at targetPath when the replacement was opened
  Placement placed;
  InPlaceWrite old;
  int directory;  // the target's directory, for the unnamed file and the sync, or -1
  int error;      // errno of the call that failed last, for the trace
  bool failed;    // the step of the commit that failed was this file's
};

// Opens the file that is to replace path under rule. A named staging file
// is created exclusively, never through a link. A FIFO opens without
// waiting: with no reader it fails at once. RC_OK, RC_FILE_OPEN or
// RC_OUT_OF_MEMORY; on failure nothing is left open, created or allocated
// (out->error holds the reason).
ResultCode OpenReplacement(DataClass *data, void *heap, const char *path, ReplaceRule rule,
                           ReplacementFile *out);

// Puts a stdio stream over the file for writers that use one: file->stream.
// RC_OK, or RC_FILE_OPEN when it cannot be made (the file stays open).
ResultCode OpenReplacementStream(ReplacementFile *file);

// Flushes the bytes written (and syncs those of a lasting file), so that
// only the commit remains.
// RC_OK, or RC_FILE_CLOSE when either fails.
ResultCode SealReplacement(ReplacementFile *file);

// Puts the sealed files in place together, or none of them. Everything
// that can fail comes first: linking the staged files under their hidden
// names, keeping aside the old bytes of a target written in place and
// reserving room for the new ones, then the in-place writes (each synced).
// A failure up to there puts every old file back. Where two files or more
// are renamed and a marker is given (lasting files, see commit_marker.h),
// the commit is then decided by creating it;
// the renames over the old files follow, then the syncs of the
// directories, then the marker is removed. A failure after the marker
// goes no further back: the marker and the staged files still at their
// hidden names stay, so that the layer's readers take the new files and
// the next writer finishes the commit (FinishLeftCommit). RC_OK;
// RC_FILE_OPEN, RC_WRITE, RC_FILE_CLOSE or RC_OUT_OF_MEMORY from the first
// step that failed (its file's error holds the reason); RC_INVALID_ARG for
// a marker with more than kMaxCommitFiles files (nothing changed). Every file is
// released either way, and no staging file stays behind but those a
// decided commit still needs. A descriptor duplicated from a file's fd
// before the commit goes on reading the bytes written, whatever becomes of
// the path.
// The most files one commit with a marker takes.
constexpr int kMaxCommitFiles = 8;

ResultCode CommitReplacements(ReplacementFile *const *files, int count, const char *marker);

// CommitReplacements of one file.
ResultCode CommitReplacement(ReplacementFile *file);

// The name a lasting file at path is replaced at (the end of its chain of
// symbolic links) and its fixed hidden staging name, as heap strings the
// caller frees. RC_OK, RC_FILE_OPEN (a link that cannot be followed; errno
// says why) or RC_OUT_OF_MEMORY; both null on failure.
ResultCode ResolvePending(void *heap, const char *path, char **outTarget, char **outPending);

// Removes the staging file a killed writer of the lasting file at path left
// under its fixed name, if any.
void RemoveLeftStaging(void *heap, const char *path);

// Reserves room for the size bytes about to be written to the staging file,
// so that the file system places them at once rather than page by page, and
// a rename over an old file has no placement left to force (ext4 writes a
// file back when it is renamed over another while its blocks are still to
// be placed). The file's size still comes from the bytes written. A file
// system that keeps its files in memory (tmpfs, an anonymous memory file)
// gets no reserve, which would zero the pages the writes then fill; one that
// cannot reserve, or has no room, is left to the writes to report.
void ReserveRoom(ReplacementFile *file, uint64_t size);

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
