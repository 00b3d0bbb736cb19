// The registry: the one way in to the file lists for the scan, the cache
// reader, the data service and the list operations. For every data service
// the layer made it keeps a lasting id index of its list and answers from it
// while the index is current; a list no service holds is walked. Hashing,
// reservation, the hand-change checks and the fallback to the walk all stay
// in here.
//
// Each data service the layer made has a reader-writer lock of its own
// (service_table.h): a ReadingRegistry holds it shared around a lookup and
// what uses its answer, a ChangingRegistry or a ListBatch holds it
// exclusively for a change; no lock is shared by two services on the way. A
// StagedChange reads its directories before it takes the exclusive lock,
// and holds it only to link in or take out what it gathered.
// The same thread may make any call of the layer while it holds a change,
// but never takes a ReadingRegistry inside another.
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

struct LiveService;

// Holds the registry of data for reading for its scope: its entries and
// their strings stay as they are until it ends. Nothing for a record the
// layer did not make.
class ReadingRegistry {
 public:
  explicit ReadingRegistry(const DataClass *data);
  ~ReadingRegistry();
  ReadingRegistry(const ReadingRegistry &) = delete;
  ReadingRegistry &operator=(const ReadingRegistry &) = delete;

 private:
  LiveService *service_;
  bool locked_;
};

// Holds the registry of data for a change for its scope: no lookup or open
// of data runs meanwhile.
class ChangingRegistry {
 public:
  explicit ChangingRegistry(const DataClass *data);
  ~ChangingRegistry();
  ChangingRegistry(const ChangingRegistry &) = delete;
  ChangingRegistry &operator=(const ChangingRegistry &) = delete;

 private:
  LiveService *service_;
};

// The first entry with id in the whole list of data, or null. Allocates
// nothing. Under a ReadingRegistry or ChangingRegistry of data.
FileEntry *FirstEntry(DataClass *data, const char *id);
// The end link of the whole list of data, under a ChangingRegistry.
FileEntry **EndOfList(DataClass *data);
// The chain from list on is about to be freed: an index that holds it lets
// it go. ForgetChainOf knows the chain is a tail of the list of data (under
// a ChangingRegistry of data); ForgetChain asks every service, and is never
// called with a service's lock held.
void ForgetChain(FileEntry *list);
void ForgetChainOf(DataClass *data, FileEntry *list);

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
//
// The batch holds the lock of the service whose list link lies in: that of
// data or the one link is the root of, found without the table's lock. A
// link no such service holds (a list of the engine's own, or a hand-made
// splice) is looked for in every service under the table's lock, held for
// the batch's life.
class ListBatch {
 public:
  enum class Kind {
    kChange,    // adds and removals through the lasting index, else the walk
    kScan,      // as kChange; a list no service holds gets an index of the
                // batch's own from heap, or the walk when it cannot be had
    kListFile,  // entries the caller links at the end (Reserve, Linked)
    kGather,    // a StagedChange's chain, which no one else sees: no lock, no
                // index; each add is a new entry at its end, whatever the
                // duplicate rule, and each removal a record of its id there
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
  // Fetches what a LinkOrCount of entry (made on another thread, its id of
  // hash) a few files on writes: its bucket and the entry itself.
  void FetchForLink(const FileEntry *entry, uint32_t hash) const;
  // hostlayer_AddFileToFileList from link, for the id of key (a heap string,
  // like fullPath): RC_OK (the entry owns both strings), ADD_ALREADY_PRESENT
  // (the caller keeps both), RC_ID_CONFLICT or RC_OUT_OF_MEMORY (both freed).
  // With a lasting index an add that cannot get the index's room fails,
  // leaving list and index as they were.
  ResultCode Add(char *fullPath, const IdKey &key, FileEntry **link);
  // Add for the scan and the data service, to which a file already present
  // is no failure: both strings are then freed and the result is RC_OK.
  ResultCode AddOrCount(char *fullPath, const IdKey &key, FileEntry **link);
  // hostlayer_RemoveFileFromFileList from link: RC_OK or RC_IN_USE. With
  // fullPath, the removal of that file (RemoveEntry in file_list.h). The
  // entry taken out is freed when the batch has given its locks back.
  ResultCode Remove(const IdKey &key, FileEntry **link, const char *fullPath = nullptr);
  // AddOrCount of an entry made beforehand (both strings, refCount 1), key
  // being its id's (KeyFor): RC_OK (linked, or counted and freed),
  // RC_ID_CONFLICT or RC_OUT_OF_MEMORY (freed). What is freed goes when the
  // batch has given its locks back.
  ResultCode LinkOrCount(FileEntry *entry, const IdKey &key, FileEntry **link);
  // The entries from *tail on leave the list (and the index) and are freed
  // when the batch has given its locks back.
  void Discard(FileEntry **tail);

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
  LiveService *service_;
  bool tableHeld_;
  FileEntry **end_;  // kGather: the end link of the chain
  FileEntry *unlinked_ = nullptr;
};

// A change of data's registry made in two steps, so that its directory I/O
// and allocations run beside the service's lookups and opens: what it adds
// or takes out is gathered first into a chain of its own (a kGather batch
// on chain()), then linked in or applied under the exclusive lock. It holds
// the service's change lock for its whole life, so changes of one service
// stay one at a time and each sees the registry the one before left.
class StagedChange {
 public:
  explicit StagedChange(DataClass *data);
  // Frees what was gathered and not linked in.
  ~StagedChange();
  StagedChange(const StagedChange &) = delete;
  StagedChange &operator=(const StagedChange &) = delete;

  FileEntry **chain() { return &chain_; }
  // Adds the gathered entries in their order at the end of data's list, by
  // the rule of AddOrCount (with duplicate checking on, against the whole
  // list), up to the first failure. gathering, the result of the gathering,
  // counts after the last gathered entry. On any failure every entry linked
  // in by this change leaves the list again; counts raised stay raised.
  ResultCode LinkGathered(ResultCode gathering);
  // Removes the gathered ids in their order, as Remove does, up to the
  // first failure; gathering counts after the last of them.
  ResultCode RemoveGathered(ResultCode gathering);

 private:
  DataClass *data_;
  LiveService *service_;
  FileEntry *chain_ = nullptr;
};

}  // namespace hostlayer

#endif  // HOSTLAYER_REGISTRY_REGISTRY_H_
