// A hash index over one file list: for an id, the first entry that has it;
// for an entry, the link that holds it; and the end link of the list.
//
// The index covers the list from one root link on (the fileList field of a
// data service, or the link a scan was given) and answers the question every
// lookup, add and remove of the list asks: where does a walk from a link
// stop, at the first entry with a given id or, when none has it, at the
// end? It follows the changes it is told of (an entry stored into the end
// link, an entry taken out, a tail cut off). The list stays the only truth:
// an index that is off, or asked about a link it does not reach, leaves the
// answer to the walk, which gives the same one.
//
// Memory: one 16-byte node per entry on i386 (24 on x86_64) in one block
// that grows by half, and one 4-byte bucket per node rounded up to a power
// of two. Each node keeps its id's hash, so that growing the buckets never
// reads an id again. Answers never allocate; only Build and Reserve do.
#ifndef HOSTLAYER_REGISTRY_ID_INDEX_H_
#define HOSTLAYER_REGISTRY_ID_INDEX_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "hostlayer.h"

namespace hostlayer {

// A broker id with the hash the index files it under, taken once for the
// question and the change that follow. A key without an id (id null) asks
// for the end of the list.
struct IdKey {
  const char *id;
  uint32_t hash;
};

// The hash of an id is inline, so that a list-file load, which hashes
// every id it reads, pays no call for it.
// Mixes every bit of a word into its low bits, which pick the bucket.
inline uint64_t MixIdWord(uint64_t word) {
  word *= 0xBF58476D1CE4E5B9ull;
  return word ^ (word >> 31);
}

// A hash of the length bytes of the id, eight at a time: ids are hashed once
// for every entry a list file loads, so the start-up pays for each byte. The
// bytes after the last whole word are read as the top of the id's last eight
// bytes where it has that many, which gives the same word as reading them
// one by one.
inline uint32_t HashId(const char *id, size_t length) {
  if (id == nullptr) return 0;
  const size_t whole = length;
  uint64_t hash = 0x9E3779B97F4A7C15ull ^ length;
  for (; length >= 8; length -= 8, id += 8) {
    uint64_t word;
    memcpy(&word, id, 8);
    hash = MixIdWord(hash ^ word);
  }
  uint64_t rest = 0;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if (length > 0 && whole >= 8) {
    memcpy(&rest, id + length - 8, 8);
    rest >>= 8 * (8 - length);
    length = 0;
  }
#else
  (void)whole;
#endif
  for (size_t i = 0; i < length; ++i) rest |= uint64_t(static_cast<unsigned char>(id[i])) << (8 * i);
  hash = MixIdWord(MixIdWord(hash ^ rest));
  return static_cast<uint32_t>(hash ^ (hash >> 32));
}

// The key of id, or of the end for null. Allocates nothing; the hash is the
// same for every index. With its length (strlen(id)) when that is known.
IdKey KeyOf(const char *id);
inline IdKey KeyOf(const char *id, size_t length) { return {id, HashId(id, length)}; }

class IdIndex {
 public:
  // Why an index is off: it was never built or was released, its blocks
  // could not be allocated, or the list holds what it cannot index (an entry
  // without an id, left by a list file that failed to parse).
  enum class State { kOff, kOn, kNoMemory, kCannot };

  // A lasting index is the one a data service keeps: a change of its list
  // that cannot get the index's memory fails instead of leaving it behind.
  explicit IdIndex(bool lasting = false) : lasting_(lasting) {}
  ~IdIndex() { Release(); }
  IdIndex(const IdIndex &) = delete;
  IdIndex &operator=(const IdIndex &) = delete;

  // Indexes the list from *root on, allocating from heap. kOn, or kNoMemory
  // or kCannot with the index off and no block held. Whatever it held before
  // is released first.
  State Build(void *heap, FileEntry **root);
  // Frees every block; the index is off.
  void Release();

  State state() const { return state_; }
  bool lasting() const { return lasting_; }
  bool on() const { return state_ == State::kOn; }
  // On and still looking at the list the root holds: a head stored into the
  // root, or an entry linked after the last one, by hand, is noticed here.
  // Entries appended unchained (AppendUnchained) are chained first.
  bool Current();

  // Answers; the index must be Current.
  // Whether entry is one of the indexed entries (compared by address).
  bool Holds(const FileEntry *entry) const;
  // Whether link is the root or a next field of an indexed entry; *link
  // must be null or an entry.
  bool Reaches(FileEntry **link) const;
  // Where a walk from link stops: the link that holds the first entry with
  // the key's id from there on, or the end link (always, for a key without
  // an id). Null where the index does not answer: a link it does not reach.
  FileEntry **FindFrom(FileEntry **link, const IdKey &key) const;
  // Where a walk from the next field of entry (an entry with the key's id)
  // stops: the link that holds the next entry with that id, or the end link.
  // Null where the index does not hold entry.
  FileEntry **NextFrom(const FileEntry *entry, const IdKey &key) const;

  // Starts fetching the bucket of key, for a question or change that follows
  // some other work. Only a hint: it changes nothing.
  void Prefetch(const IdKey &key) const;

  // Room for more appends that then need no allocation. False when the
  // blocks cannot be grown; the index is then unchanged.
  bool Reserve(uint32_t more);
  // entry, whose id key is, was stored into the end link; needs reserved
  // room (else the index turns off).
  void Append(FileEntry *entry, const IdKey &key);
  // Append for many entries in a row, cheaper into an empty index: the
  // chains are made once, by the next question (Current) or
  // ChainAppended, which also gives back the room of entries that did not
  // come. An entry without an id turns the index off (kCannot). key is the
  // key of the entry's id.
  void AppendUnchained(FileEntry *entry, const IdKey &key) {
    if (unchained_ && count_ < capacity_ && entry->brokerId != nullptr && state_ == State::kOn) {
      nodes_[used_] = {entry, tail_, kEndOfChain, key.hash};
      tail_ = used_++;
      ++count_;
      return;
    }
    AppendUnchainedSlow(entry, key);
  }
  void ChainAppended();
  // entry, an indexed entry, was taken out of the list; its id and its next
  // field are still as they were.
  void Unlinked(FileEntry *entry);
  // entry, an indexed entry, and every entry after it leave the list; they
  // are still readable.
  void Cut(FileEntry *entry);

  // Bytes of the blocks the index holds.
  size_t HeapBytes() const;
  uint32_t count() const { return count_; }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  // A chain link that points nowhere.
  static constexpr uint32_t kEndOfChain = UINT32_MAX;

  // pred is the slot of the entry before in list order (kNone for the
  // first). bucketNext, a link, chains the nodes of one bucket in list
  // order; on a free slot it holds the next free slot itself. hash is the
  // hash of the entry's id.
  struct Node {
    FileEntry *entry;  // null on a free slot
    uint32_t pred;
    uint32_t bucketNext;
    uint32_t hash;
  };

  // The slot a chain link points to, or kNone at the end of a chain.
  static uint32_t SlotIn(uint32_t link);
  uint32_t *BucketOf(uint32_t hash) const;
  uint32_t SlotOf(const FileEntry *entry) const;
  uint32_t FirstSlot(const IdKey &key) const;
  bool AtOrAfter(uint32_t slot, FileEntry **link) const;
  FileEntry **LinkOf(uint32_t slot) const;
  FileEntry **End() const;
  bool Grow(uint32_t capacity);
  void Rehash();
  void Insert(uint32_t slot, uint32_t hash);
  void Remove(uint32_t slot);
  void Shrink();
  void AppendUnchainedSlow(FileEntry *entry, const IdKey &key);

  bool lasting_;
  State state_ = State::kOff;
  void *heap_ = nullptr;
  FileEntry **root_ = nullptr;
  FileEntry *head_ = nullptr;  // *root_ as the index last saw it
  Node *nodes_ = nullptr;
  uint32_t capacity_ = 0;   // slots in nodes_
  uint32_t used_ = 0;       // slots ever handed out, free ones included
  uint32_t freeSlot_ = kNone;
  uint32_t count_ = 0;      // indexed entries
  uint32_t tail_ = kNone;   // slot of the last entry
  bool unchained_ = false;  // nodes appended since the last chaining
  // Every slot below used_ holds the entry after the one in the slot before
  // it: no slot was freed since the index was empty or compacted.
  bool inOrder_ = true;
  uint32_t *buckets_ = nullptr;
  uint32_t bucketMask_ = 0;  // buckets - 1; buckets_ null when 0 slots
};

// Where a walk of the list from link stops: the link that holds the first
// entry with the key's id, or the end link when there is none or the key has
// no id. index (null, not current or not reaching link: the list is walked)
// answers when it can.
FileEntry **FindLink(FileEntry **link, const IdKey &key, IdIndex *index);
// FindLink from the next field of entry, which has the key's id: along the
// id's own entries where the index answers, so that what lies between is
// not walked.
FileEntry **FindNextLink(FileEntry *entry, const IdKey &key, IdIndex *index);

}  // namespace hostlayer

#endif  // HOSTLAYER_REGISTRY_ID_INDEX_H_
