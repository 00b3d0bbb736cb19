// The registry: the one way in to the file lists for the scan, the cache
// reader, the data service and the list operations. For every data service
// the layer made it keeps a lasting id index of its list and answers from it
// while the index is current; a list no service holds is walked. Hashing,
// reservation, the hand-change checks and the fallback to the walk all stay
// in here.
//
// The registry's lock is taken inside each function and held by each batch
// for its life; no caller sees it, and the same thread may call any
// function of the layer while it holds a batch.
#ifndef HOSTLAYER_REGISTRY_REGISTRY_H_
#define HOSTLAYER_REGISTRY_REGISTRY_H_

#include <stddef.h>
#include <stdint.h>

#include "registry/id_index.h"
#include "hostlayer.h"

namespace hostlayer {

// Adds data, a data service just made, with an index over its (empty or
// loaded) list, from the heap of data. False when out of memory; nothing is
// then held.
bool RegisterService(DataClass *data);
// Takes data out of the registry and frees its index; nothing happens for a
// record that is not in it.
void UnregisterService(DataClass *data);

// The first entry with id in the whole list of data, or null. Allocates
// nothing.
FileEntry *FirstEntry(DataClass *data, const char *id);
// The end link of the whole list of data.
FileEntry **EndOfList(DataClass *data);
// The chain from list on is about to be freed: an index that holds it lets
// it go.
void ForgetChain(FileEntry *list);

// What the lasting index of data holds right now: whether it answers
// lookups, and the bytes of its blocks (0 for a record the layer did not
// make).
struct IndexFacts {
  bool answers;
  size_t heapBytes;
};
IndexFacts FactsOf(DataClass *data);

// The threads a recursive scan of data reads directories ahead on, its own
// included, as HOSTLAYER_SCAN_THREADS said when the service was made; 0 (the
// default) for a record the layer did not make.
int ScanThreadsOf(const DataClass *data);

// A run of changes of one list from a link on: one list operation, a scan
// or removal over directories, or the entries of a list file.
class ListBatch {
 public:
  enum class Kind {
    kChange,    // adds and removals through the lasting index, else the walk
    kScan,      // as kChange; a list no service holds gets an index of the
                // batch's own from heap, or the walk when it cannot be had
    kListFile,  // entries the caller links at the end (Reserve, Linked)
  };
  // link is where the batch's changes may reach, from there to the end.
  // data gives the heap and the duplicate rule of Add and Remove; a list-file
  // batch, which makes neither, may pass null.
  ListBatch(DataClass *data, FileEntry **link, Kind kind, void *heap = nullptr);
  ~ListBatch();
  ListBatch(const ListBatch &) = delete;
  ListBatch &operator=(const ListBatch &) = delete;

  // The key of id, its bucket fetched for the add or removal that follows
  // some other work.
  IdKey KeyFor(const char *id) const;
  // The same for an id whose hash (HashId) was taken already.
  IdKey KeyFor(const char *id, uint32_t hash) const;
  // hostlayer_AddFileToFileList from link, for the id of key (a heap string,
  // like fullPath): RC_OK (the entry owns both strings), ADD_ALREADY_PRESENT
  // (the caller keeps both), RC_ID_CONFLICT or RC_OUT_OF_MEMORY (both freed).
  // With a lasting index an add that cannot get the index's room fails,
  // leaving list and index as they were.
  ResultCode Add(char *fullPath, const IdKey &key, FileEntry **link);
  // Add for the scan and the data service, to which a file already present
  // is no failure: both strings are then freed and the result is RC_OK.
  ResultCode AddOrCount(char *fullPath, const IdKey &key, FileEntry **link);
  // hostlayer_RemoveFileFromFileList from link: RC_OK or RC_IN_USE.
  ResultCode Remove(const IdKey &key, FileEntry **link);

  // kListFile: room for entries more entries, so that linking them needs no
  // memory. RC_OUT_OF_MEMORY when a lasting index cannot have it (nothing
  // changed), else RC_OK.
  ResultCode Reserve(uint32_t entries);
  // kListFile: entry was stored into the end link; it may lack its strings
  // (a line that failed to parse), which sets the index aside. idLength is
  // the length of its id.
  void Linked(FileEntry *entry, size_t idLength) {
    if (index_ != nullptr) index_->AppendUnchained(entry, KeyOf(entry->brokerId, idLength));
  }

 private:
  DataClass *data_;
  Kind kind_;
  IdIndex own_;
  IdIndex *index_;
};

}  // namespace hostlayer

#endif  // HOSTLAYER_REGISTRY_REGISTRY_H_
