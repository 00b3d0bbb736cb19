// The hash index over a file list. Every indexed entry has one node in one
// array of slots; a node knows the slot of the entry before it, so the link
// holding an entry is found at once. Buckets chain the
// nodes of each hash in list order, so the first node of an id in a chain is
// the first entry with that id.
#include "registry/id_index.h"

#include <string.h>

namespace hostlayer {
namespace {

constexpr uint32_t kMinSlots = 8;
// A chain link (a bucket, a node's bucketNext) holds a slot in its low bits,
// above them a bit set when the node it points to ends its chain, and in the
// top bits the top bits of the hash of that node: a lookup passes over most
// nodes of other ids without fetching their entry and id, and a lookup of an
// id no entry has stops at the bucket itself when the bucket's one node has
// another tag. A slot field of all ones ends the chain.
constexpr uint32_t kSlotBits = 27;
constexpr uint32_t kSlotMask = (1u << kSlotBits) - 1;
constexpr uint32_t kLastBit = 1u << kSlotBits;
constexpr uint32_t kTagMask = ~(kSlotMask | kLastBit);
// Above this many slots the node array would not fit a 32-bit size, nor a
// slot its field of a link.
constexpr uint32_t kMaxSlots = kSlotMask;
// Below a quarter of its slots in use, the array is made smaller again.
constexpr uint32_t kShrinkAbove = 64;

uint32_t TagOf(uint32_t hash) { return hash & kTagMask; }
// The link to the node in slot, of that hash, whose own next link is next.
uint32_t LinkTo(uint32_t slot, uint32_t hash, uint32_t next) {
  return TagOf(hash) | ((next & kSlotMask) == kSlotMask ? kLastBit : 0u) | slot;
}

// One bucket per slot, rounded up to a power of two.
uint32_t BucketsFor(uint32_t slots) {
  uint32_t buckets = kMinSlots;
  while (buckets < slots) buckets <<= 1;
  return buckets;
}

}  // namespace

IdKey KeyOf(const char *id) { return {id, id != nullptr ? HashId(id, strlen(id)) : 0u}; }

IdIndex::State IdIndex::Build(void *heap, FileEntry **root) {
  Release();
  heap_ = heap;
  root_ = root;
  uint32_t count = 0;
  for (FileEntry *entry = *root; entry != nullptr; entry = entry->next) {
    if (entry->brokerId == nullptr) return state_ = State::kCannot;
    if (count == kMaxSlots) return state_ = State::kNoMemory;
    ++count;
  }
  if (count > 0 && !Grow(count)) return state_ = State::kNoMemory;
  state_ = State::kOn;
  for (FileEntry *entry = *root; entry != nullptr; entry = entry->next) {
    AppendUnchained(entry, KeyOf(entry->brokerId));
  }
  ChainAppended();
  return state_;
}

void IdIndex::Release() {
  if (nodes_ != nullptr) hostlayer_heap_Free(heap_, nodes_);
  if (buckets_ != nullptr) hostlayer_heap_Free(heap_, buckets_);
  state_ = State::kOff;
  head_ = nullptr;
  nodes_ = nullptr;
  capacity_ = used_ = count_ = 0;
  freeSlot_ = tail_ = kNone;
  unchained_ = false;
  inOrder_ = true;
  buckets_ = nullptr;
  bucketMask_ = 0;
}

// Grows the slots to capacity, and the buckets with them. The index is
// unchanged when either block cannot be had.
bool IdIndex::Grow(uint32_t capacity) {
  if (capacity <= capacity_) return true;
  if (capacity > kMaxSlots) return false;
  uint32_t buckets = BucketsFor(capacity);
  uint32_t *table = nullptr;
  if (buckets_ == nullptr || buckets != bucketMask_ + 1) {
    table = static_cast<uint32_t *>(hostlayer_heap_Malloc(heap_, buckets * sizeof(uint32_t)));
    if (table == nullptr) return false;
  }
  auto *nodes = static_cast<Node *>(
      hostlayer_heap_Realloc(heap_, nodes_, static_cast<uint32_t>(capacity * sizeof(Node))));
  if (nodes == nullptr) {
    if (table != nullptr) hostlayer_heap_Free(heap_, table);
    return false;
  }
  nodes_ = nodes;
  capacity_ = capacity;
  if (table == nullptr) return true;
  if (buckets_ != nullptr) hostlayer_heap_Free(heap_, buckets_);
  buckets_ = table;
  bucketMask_ = buckets - 1;
  Rehash();
  return true;
}

// Chains every node anew from the hash it keeps, never reading an id. From
// the last entry back, each node goes to the front of its chain, so the
// chains come out in list order. The buckets of a big list are far apart in
// memory: each is fetched a few nodes ahead of its turn. Slots in list order
// are taken down the array, without waiting for each node's pred.
void IdIndex::Rehash() {
  unchained_ = false;
  memset(buckets_, 0xFF, size_t(bucketMask_ + 1) * sizeof(uint32_t));
  constexpr uint32_t kAhead = 16;
  struct Pending {
    uint32_t slot;
    uint32_t hash;
    uint32_t *bucket;
  } ring[kAhead];
  uint32_t first = 0, queued = 0;
  auto chainFirst = [&] {
    Pending &due = ring[first];
    nodes_[due.slot].bucketNext = *due.bucket;
    *due.bucket = LinkTo(due.slot, due.hash, *due.bucket);
    first = (first + 1) % kAhead;
    --queued;
  };
  for (uint32_t slot = tail_; slot != kNone; slot = inOrder_ ? slot - 1 : nodes_[slot].pred) {
    if (queued == kAhead) chainFirst();
    uint32_t hash = nodes_[slot].hash;
    uint32_t *bucket = BucketOf(hash);
    __builtin_prefetch(bucket, 1);
    ring[(first + queued) % kAhead] = {slot, hash, bucket};
    ++queued;
  }
  while (queued > 0) chainFirst();
}

uint32_t *IdIndex::BucketOf(uint32_t hash) const { return &buckets_[hash & bucketMask_]; }

uint32_t IdIndex::SlotIn(uint32_t link) {
  uint32_t slot = link & kSlotMask;
  return slot == kSlotMask ? kNone : slot;
}

// Puts the node of a new last entry at the end of its chain; the node that
// ended it no longer does.
void IdIndex::Insert(uint32_t slot, uint32_t hash) {
  uint32_t *link = BucketOf(hash);
  uint32_t *into = nullptr;  // the link to the node that ends the chain
  while (SlotIn(*link) != kNone) {
    into = link;
    bool last = (*link & kLastBit) != 0;
    link = &nodes_[SlotIn(*link)].bucketNext;
    if (last) break;  // that node's own link is the end: it need not be read
  }
  if (into != nullptr) *into &= ~kLastBit;
  nodes_[slot].bucketNext = kEndOfChain;
  *link = LinkTo(slot, hash, kEndOfChain);
}

// Takes a node out of its chain and makes its slot free. When it ended its
// chain, the node before it now does.
void IdIndex::Remove(uint32_t slot) {
  uint32_t *link = BucketOf(nodes_[slot].hash);
  uint32_t *into = nullptr;  // the link to the node before it in the chain
  for (; SlotIn(*link) != slot; link = &nodes_[SlotIn(*link)].bucketNext) into = link;
  if (into != nullptr && SlotIn(nodes_[slot].bucketNext) == kNone) *into |= kLastBit;
  *link = nodes_[slot].bucketNext;
  nodes_[slot].entry = nullptr;
  nodes_[slot].bucketNext = freeSlot_;
  freeSlot_ = slot;
  inOrder_ = false;
  --count_;
}

uint32_t IdIndex::SlotOf(const FileEntry *entry) const {
  if (count_ == 0 || entry->brokerId == nullptr) return kNone;
  uint32_t slot = SlotIn(*BucketOf(KeyOf(entry->brokerId).hash));
  while (slot != kNone && nodes_[slot].entry != entry) slot = SlotIn(nodes_[slot].bucketNext);
  return slot;
}

// The slot of the first entry with the key's id, or kNone.
uint32_t IdIndex::FirstSlot(const IdKey &key) const {
  if (count_ == 0) return kNone;
  uint32_t tag = TagOf(key.hash);
  uint32_t slot = kNone;
  for (uint32_t link = *BucketOf(key.hash); (slot = SlotIn(link)) != kNone;
       link = nodes_[slot].bucketNext) {
    if (TagOf(link) == tag && nodes_[slot].hash == key.hash) {
      const FileEntry *entry = nodes_[slot].entry;
      // A lookup's caller nearly always opens the path next: it is fetched
      // while the id is compared.
      __builtin_prefetch(entry->fullPath);
      if (strcmp(entry->brokerId, key.id) == 0) return slot;
    }
    if ((link & kLastBit) != 0) return kNone;
  }
  return slot;
}

FileEntry **IdIndex::LinkOf(uint32_t slot) const {
  uint32_t pred = nodes_[slot].pred;
  return pred == kNone ? root_ : &nodes_[pred].entry->next;
}

FileEntry **IdIndex::End() const { return tail_ == kNone ? root_ : &nodes_[tail_].entry->next; }

bool IdIndex::Holds(const FileEntry *entry) const { return SlotOf(entry) != kNone; }

bool IdIndex::Reaches(FileEntry **link) const {
  if (link == root_) return true;
  if (*link == nullptr) return link == End();
  uint32_t slot = SlotOf(*link);
  return slot != kNone && LinkOf(slot) == link;
}

// The tail's next is null unless an entry was linked after it by hand.
bool IdIndex::Current() {
  if (state_ != State::kOn || *root_ != head_) return false;
  if (tail_ != kNone && nodes_[tail_].entry->next != nullptr) return false;
  if (unchained_) Rehash();
  return true;
}

void IdIndex::Prefetch(const IdKey &key) const {
  if (buckets_ != nullptr) __builtin_prefetch(BucketOf(key.hash));
}

FileEntry **IdIndex::FindFrom(FileEntry **link, const IdKey &key) const {
  if (link == root_) {
    if (key.id == nullptr) return End();
    uint32_t slot = FirstSlot(key);
    return slot != kNone ? LinkOf(slot) : End();
  }
  if (!Reaches(link)) return nullptr;
  if (key.id == nullptr || *link == nullptr) return End();
  // The entries with the id in list order; the first one at or after link
  // is where the walk stops.
  for (uint32_t slot = FirstSlot(key); slot != kNone; slot = SlotIn(nodes_[slot].bucketNext)) {
    if (nodes_[slot].hash == key.hash && strcmp(nodes_[slot].entry->brokerId, key.id) == 0 &&
        AtOrAfter(slot, link)) {
      return LinkOf(slot);
    }
  }
  return End();
}

// A bucket's chain keeps list order, so the next node of the id along it
// holds the next entry of the id.
FileEntry **IdIndex::NextFrom(const FileEntry *entry, const IdKey &key) const {
  uint32_t slot = SlotOf(entry);
  if (slot == kNone) return nullptr;
  for (slot = SlotIn(nodes_[slot].bucketNext); slot != kNone;
       slot = SlotIn(nodes_[slot].bucketNext)) {
    if (nodes_[slot].hash == key.hash && strcmp(nodes_[slot].entry->brokerId, key.id) == 0) {
      return LinkOf(slot);
    }
  }
  return End();
}

// Whether the entry in slot stands at or after *link, an indexed entry.
// The list is walked on from link and the index back from the entry, in
// step: whichever settles it first ends the search, so that it never costs
// more than the walk from link would, and little when the two are close.
bool IdIndex::AtOrAfter(uint32_t slot, FileEntry **link) const {
  const FileEntry *entry = nodes_[slot].entry;
  const FileEntry *forward = *link;
  for (uint32_t back = slot;;) {
    if (forward == entry || nodes_[back].entry == *link) return true;
    back = nodes_[back].pred;
    forward = forward->next;
    if (back == kNone || forward == nullptr) return false;
  }
}

bool IdIndex::Reserve(uint32_t more) {
  if (state_ != State::kOn) return false;
  if (more <= capacity_ - count_) return true;
  if (more > kMaxSlots - count_) return false;
  uint32_t needed = count_ + more;
  uint32_t grown = capacity_ + capacity_ / 2;
  if (grown < kMinSlots) grown = kMinSlots;
  if (grown > kMaxSlots) grown = kMaxSlots;
  // Growth by half keeps a grown array within 1.5 nodes an entry; an exact
  // reservation (a whole list file) takes just what it asks for.
  return Grow(needed > grown || count_ == 0 ? needed : grown);
}

void IdIndex::Append(FileEntry *entry, const IdKey &key) {
  if (state_ != State::kOn) return;
  if (unchained_) Rehash();
  if (entry->brokerId == nullptr) {
    Release();
    state_ = State::kCannot;
    return;
  }
  if (count_ == capacity_) {
    Release();  // not reserved: the next change rebuilds it
    return;
  }
  uint32_t slot = freeSlot_;
  if (slot != kNone) {
    freeSlot_ = nodes_[slot].bucketNext;
    inOrder_ = false;
  } else {
    slot = used_++;
  }
  nodes_[slot] = {entry, tail_, kEndOfChain, key.hash};
  Insert(slot, key.hash);
  if (tail_ == kNone) head_ = entry;
  tail_ = slot;
  ++count_;
}

// The first entry into an empty index, and every case but the plain next
// node of AppendUnchained.
void IdIndex::AppendUnchainedSlow(FileEntry *entry, const IdKey &key) {
  if (state_ != State::kOn) return;
  if (!unchained_ && count_ != 0 && entry->brokerId != nullptr) {
    Append(entry, key);
    return;
  }
  if (entry->brokerId == nullptr || count_ == capacity_) {
    bool cannot = entry->brokerId == nullptr;
    Release();
    if (cannot) state_ = State::kCannot;
    return;
  }
  unchained_ = true;
  uint32_t slot = used_++;
  nodes_[slot] = {entry, tail_, kEndOfChain, key.hash};
  if (tail_ == kNone) head_ = entry;
  tail_ = slot;
  ++count_;
}

// Room reserved for entries that did not come is given back.
void IdIndex::ChainAppended() {
  if (unchained_ && state_ == State::kOn) Rehash();
  Shrink();
}

void IdIndex::Unlinked(FileEntry *entry) {
  if (state_ != State::kOn) return;
  if (unchained_) Rehash();
  uint32_t slot = SlotOf(entry);
  FileEntry *successor = entry->next;
  uint32_t after = successor != nullptr ? SlotOf(successor) : kNone;
  if (slot == kNone || (successor != nullptr && after == kNone)) {
    Release();  // not the list this index knows
    return;
  }
  uint32_t pred = nodes_[slot].pred;
  if (after != kNone) {
    nodes_[after].pred = pred;
  } else {
    tail_ = pred;
  }
  if (pred == kNone) head_ = successor;
  Remove(slot);
  Shrink();
}

void IdIndex::Cut(FileEntry *entry) {
  if (state_ != State::kOn) return;
  if (unchained_) Rehash();
  uint32_t slot = SlotOf(entry);
  if (slot == kNone) return;
  uint32_t pred = nodes_[slot].pred;
  for (FileEntry *gone = entry; gone != nullptr; gone = gone->next) {
    uint32_t at = SlotOf(gone);
    if (at == kNone) {
      Release();
      return;
    }
    Remove(at);
  }
  tail_ = pred;
  if (pred == kNone) head_ = nullptr;
  Shrink();
}

// Memory follows the registry: an empty index holds no block, and one that
// lost three quarters of its entries moves into smaller blocks, when they
// can be had.
void IdIndex::Shrink() {
  if (count_ == 0) {
    State state = state_;
    FileEntry **root = root_;
    Release();
    state_ = state;
    root_ = root;
    return;
  }
  if (capacity_ <= kShrinkAbove || count_ >= capacity_ / 4) return;
  uint32_t capacity = count_ + count_ / 2;
  uint32_t buckets = BucketsFor(capacity);
  auto *nodes = static_cast<Node *>(
      hostlayer_heap_Malloc(heap_, static_cast<uint32_t>(capacity * sizeof(Node))));
  auto *table = static_cast<uint32_t *>(hostlayer_heap_Malloc(heap_, buckets * sizeof(uint32_t)));
  if (nodes == nullptr || table == nullptr) {
    if (nodes != nullptr) hostlayer_heap_Free(heap_, nodes);
    if (table != nullptr) hostlayer_heap_Free(heap_, table);
    return;
  }
  // The entries move to the first slots, in list order.
  uint32_t slot = count_;
  for (uint32_t old = tail_; old != kNone; old = nodes_[old].pred) {
    --slot;
    nodes[slot] = {nodes_[old].entry, slot == 0 ? kNone : slot - 1, kEndOfChain, nodes_[old].hash};
  }
  hostlayer_heap_Free(heap_, nodes_);
  hostlayer_heap_Free(heap_, buckets_);
  nodes_ = nodes;
  buckets_ = table;
  capacity_ = capacity;
  bucketMask_ = buckets - 1;
  used_ = count_;
  freeSlot_ = kNone;
  inOrder_ = true;
  tail_ = count_ - 1;
  Rehash();
}

size_t IdIndex::HeapBytes() const {
  return size_t(capacity_) * sizeof(Node) + (buckets_ != nullptr ? size_t(bucketMask_ + 1) * 4 : 0);
}

FileEntry **FindNextLink(FileEntry *entry, const IdKey &key, IdIndex *index) {
  if (index != nullptr && index->Current()) {
    if (FileEntry **stop = index->NextFrom(entry, key)) return stop;
  }
  return FindLink(&entry->next, key, index);
}

FileEntry **FindLink(FileEntry **link, const IdKey &key, IdIndex *index) {
  if (index != nullptr && index->Current()) {
    if (FileEntry **stop = index->FindFrom(link, key)) return stop;
  }
  const char *id = key.id;
  FileEntry **at = link;
  while (*at != nullptr && (id == nullptr || strcmp((*at)->brokerId, id) != 0)) at = &(*at)->next;
  return at;
}

}  // namespace hostlayer
