// The recursive directory walk behind hostlayer_FindFiles and
// hostlayer_RemoveFiles.
#ifndef HOSTLAYER_DATA_SCAN_H_
#define HOSTLAYER_DATA_SCAN_H_

#include "registry/registry.h"
#include "hostlayer.h"

namespace hostlayer {

// Walks dirPath and, when recursive is exactly 1, its subdirectories at any
// depth. adding exactly 1 registers each data file from link on and appends
// each header file to *headerSlot (when headerSlot is given); any other value
// unregisters the data files. link is the walk's own copy: the caller's link
// does not move. A directory that is already on the current walk path (same
// device and inode) is not entered again, so a link back to a parent is
// walked once. RC_OK also when dirPath cannot be opened as a directory.
// batch (or null: the walk makes a batch of single changes) carries the
// calling scan's changes of the list; the list comes out the same either
// way. A recursive walk reads directories ahead on reader threads
// (file/dir_prefetch.h) as readAhead says, or, when it is null, as the data
// service of data was made to (the default for a record the layer did not
// make); the outcome is the same with them as without.
struct ReadAhead {
  int threads;                // the walk's own included; 1: none, 0: the default
  uint32_t startAfter;        // directories opened before the readers start
  uint32_t startAfterMicros;  // and microseconds the walk has run
  int started;                // set by the walk: the reader threads that ran
  uint32_t delivered;         // and the directories the walk took from them
};
// A tree the walk reads in less time than the readers would take to start
// is walked alone.
constexpr uint32_t kStartReadersAfter = 16;
constexpr uint32_t kStartReadersAfterMicros = 1000;
ResultCode hostlayer_WalkDir(DataClass *data, void *heap, const char *dirPath, char **headerSlot,
                             FileEntry **link, int32_t recursive, int32_t adding,
                             ListBatch *batch = nullptr, ReadAhead *readAhead = nullptr);

// hostlayer_FindFiles and hostlayer_RemoveFiles (checked arguments, a
// header slot already cleared) with the changes made through batch.
ResultCode FindFilesWith(ListBatch *batch, DataClass *data, void *heap, uint16_t pathCount,
                         const char **paths, char **headerSlot, FileEntry **link,
                         int32_t recursive);
ResultCode RemoveFilesWith(ListBatch *batch, DataClass *data, void *heap, uint16_t pathCount,
                           const char **paths, FileEntry **link, int32_t recursive);

}  // namespace hostlayer

#endif  // HOSTLAYER_DATA_SCAN_H_
