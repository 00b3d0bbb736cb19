// A hash index over the file list, kept for the length of one scan, removal
// or tuning call, so that the call's adds and removes find their place in the
// list without walking it.
//
// The index answers the one question every add and remove of the list asks:
// where does a walk from the call's link stop, at the first entry with a
// given id or, when none has it, at the end of the list? It is built once from
// the list as it stands, follows the call's own adds and removes, and is
// released when the call returns. The list stays the only truth: whenever the
// index cannot answer (it could not be allocated, it was dropped after a
// failed allocation, or it is asked about a walk from another link), the list
// is walked, with the same result.
#ifndef HOSTLAYER_DATA_ID_INDEX_H_
#define HOSTLAYER_DATA_ID_INDEX_H_

#include <stdint.h>

#include "hostlayer.h"

namespace hostlayer {

class IdIndex {
 public:
  // What the index keeps: nothing, only the end link of the list (enough for
  // adds that compare no ids), or every id from the root link on as well.
  enum Mode { kOff, kEnd, kIds };

  IdIndex() = default;
  ~IdIndex() { Release(); }
  IdIndex(const IdIndex &) = delete;
  IdIndex &operator=(const IdIndex &) = delete;

  // Indexes the list from *root on. withIds false keeps only the end link,
  // which needs no memory. False when the blocks of the id index could not be
  // allocated from heap; the index is then off and every question is left to
  // the list walk.
  bool Build(void *heap, FileEntry **root, bool withIds);
  // Frees every block; the index is off afterwards.
  void Release();

  Mode mode() const { return mode_; }

  // The link that holds the first entry with id from link on, or the end
  // link when no entry has it; a null id asks only for the end. Null when the
  // index cannot answer for this link.
  FileEntry **Stop(FileEntry **link, const char *id);

  // The list changed: entry was stored into the end link, or entry was taken
  // out of the list (its strings still valid). Either may drop the index when
  // it cannot follow.
  void Appended(FileEntry *entry);
  void Unlinked(FileEntry *entry);

 private:
  struct Node;
  struct Chunk;

  Node *NewNode();
  void Link(Node *node);
  void Grow();
  Node **FindFirst(const char *id, uint32_t hash);
  FileEntry **LinkTo(const Node *node) const;
  void Drop() { Release(); }

  Mode mode_ = kOff;
  void *heap_ = nullptr;
  FileEntry **root_ = nullptr;
  FileEntry **end_ = nullptr;  // the end link in kEnd mode
  Node *head_ = nullptr;       // the indexed entries in list order
  Node *tail_ = nullptr;
  Node **buckets_ = nullptr;  // chains of the first node of each id
  uint32_t bucketMask_ = 0;
  uint32_t nodeCount_ = 0;
  Chunk *chunks_ = nullptr;  // newest first
  uint32_t capacity_ = 0;    // nodes in all chunks
};

// Where a walk of the list from link stops: the link that holds the first
// entry whose id is id, or the end link when there is none or id is null.
// index (or null) answers when it can; otherwise the list is walked.
FileEntry **WalkFrom(FileEntry **link, const char *id, IdIndex *index);

// Forward the list's changes to index, which may be null.
inline void NoteAppended(IdIndex *index, FileEntry *entry) {
  if (index != nullptr) index->Appended(entry);
}
inline void NoteUnlinked(IdIndex *index, FileEntry *entry) {
  if (index != nullptr) index->Unlinked(entry);
}

}  // namespace hostlayer

#endif  // HOSTLAYER_DATA_ID_INDEX_H_
