// The per-call hash index over the file list. Every indexed entry has one
// node; the nodes form a doubly linked copy of the list order, so that the
// link holding an entry (the next field of the entry before it, or the root)
// is known in constant time. Nodes of the same id are chained in list order,
// and only the first node of each id sits in a hash bucket.
#include "data/id_index.h"

#include <string.h>

namespace hostlayer {

struct IdIndex::Node {
  FileEntry *entry;
  Node *prev;  // list order
  Node *next;
  Node *hashNext;  // the next first-of-its-id node in the same bucket
  Node *sameNext;  // the next node with the same id, in list order
  Node *sameLast;  // on the first node of an id: the last node of that id
  uint32_t hash;
};

// A block of nodes; the nodes follow the header in the same allocation.
struct IdIndex::Chunk {
  Chunk *next;
  uintptr_t capacity;
  uintptr_t used;
  Node *nodes() { return reinterpret_cast<Node *>(this + 1); }
};

namespace {

constexpr uint32_t kMinBuckets = 64;
constexpr uint32_t kMinChunkNodes = 256;
constexpr uint32_t kMaxBuckets = 1u << 30;

// FNV-1a over the bytes of the id, in 32 bits.
uint32_t HashId(const char *id) {
  uint32_t hash = 2166136261u;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(id); *p != 0; ++p) {
    hash ^= *p;
    hash *= 16777619u;
  }
  return hash;
}

// The smallest power of two that holds count, at least kMinBuckets.
uint32_t BucketsFor(uint32_t count) {
  uint32_t buckets = kMinBuckets;
  while (buckets < count && buckets < kMaxBuckets) buckets <<= 1;
  return buckets;
}

}  // namespace

bool IdIndex::Build(void *heap, FileEntry **root, bool withIds) {
  Release();
  heap_ = heap;
  root_ = root;
  if (!withIds) {
    FileEntry **end = root;
    while (*end != nullptr) end = &(*end)->next;
    end_ = end;
    mode_ = kEnd;
    return true;
  }

  uint32_t count = 0;
  for (FileEntry *entry = *root; entry != nullptr; entry = entry->next) {
    if (count == UINT32_MAX) return false;
    ++count;
  }
  uint32_t buckets = BucketsFor(count);
  buckets_ = static_cast<Node **>(hostlayer_heap_Calloc(heap, buckets, sizeof(Node *)));
  if (buckets_ == nullptr) return false;
  bucketMask_ = buckets - 1;
  mode_ = kIds;
  for (FileEntry *entry = *root; entry != nullptr; entry = entry->next) {
    Node *node = NewNode();
    if (node == nullptr) {
      Drop();
      return false;
    }
    node->entry = entry;
    Link(node);
  }
  return true;
}

void IdIndex::Release() {
  while (chunks_ != nullptr) {
    Chunk *next = chunks_->next;
    hostlayer_heap_Free(heap_, chunks_);
    chunks_ = next;
  }
  if (buckets_ != nullptr) hostlayer_heap_Free(heap_, buckets_);
  mode_ = kOff;
  root_ = nullptr;
  end_ = nullptr;
  head_ = nullptr;
  tail_ = nullptr;
  buckets_ = nullptr;
  bucketMask_ = 0;
  nodeCount_ = 0;
  capacity_ = 0;
}

// Nodes come from chunks that double the capacity each time, so a call that
// adds n entries makes O(log n) allocations. Nodes of removed entries are not
// reused: a call removes, or adds, but the index lives only for that call.
IdIndex::Node *IdIndex::NewNode() {
  if (chunks_ == nullptr || chunks_->used == chunks_->capacity) {
    uint32_t nodes = capacity_ > kMinChunkNodes ? capacity_ : kMinChunkNodes;
    if (nodes > (UINT32_MAX - sizeof(Chunk)) / sizeof(Node)) return nullptr;
    uint32_t bytes = static_cast<uint32_t>(sizeof(Chunk) + nodes * sizeof(Node));
    auto *chunk = static_cast<Chunk *>(hostlayer_heap_Malloc(heap_, bytes));
    if (chunk == nullptr) return nullptr;
    chunk->next = chunks_;
    chunk->capacity = nodes;
    chunk->used = 0;
    chunks_ = chunk;
    capacity_ += nodes;
  }
  Node *node = chunks_->nodes() + chunks_->used++;
  memset(node, 0, sizeof(Node));
  return node;
}

// Puts a node whose entry is the new last entry of the list at the end of the
// order and into its id chain.
void IdIndex::Link(Node *node) {
  node->prev = tail_;
  node->next = nullptr;
  if (tail_ != nullptr) {
    tail_->next = node;
  } else {
    head_ = node;
  }
  tail_ = node;

  node->hash = HashId(node->entry->brokerId);
  Node **first = FindFirst(node->entry->brokerId, node->hash);
  if (*first != nullptr) {
    (*first)->sameLast->sameNext = node;
    (*first)->sameLast = node;
  } else {
    node->sameLast = node;
    node->hashNext = nullptr;
    *first = node;
  }
  ++nodeCount_;
  if (nodeCount_ > bucketMask_ + 1) Grow();
}

// Doubles the buckets. When that cannot be allocated the chains just get
// longer: the index stays correct.
void IdIndex::Grow() {
  uint32_t buckets = bucketMask_ + 1;
  if (buckets >= kMaxBuckets) return;
  uint32_t grown = buckets << 1;
  auto *table = static_cast<Node **>(hostlayer_heap_Calloc(heap_, grown, sizeof(Node *)));
  if (table == nullptr) return;
  for (uint32_t i = 0; i < buckets; ++i) {
    Node *node = buckets_[i];
    while (node != nullptr) {
      Node *next = node->hashNext;
      Node **slot = &table[node->hash & (grown - 1)];
      node->hashNext = *slot;
      *slot = node;
      node = next;
    }
  }
  hostlayer_heap_Free(heap_, buckets_);
  buckets_ = table;
  bucketMask_ = grown - 1;
}

// The bucket slot that holds the first node of id, or the null slot at the
// end of its bucket chain.
IdIndex::Node **IdIndex::FindFirst(const char *id, uint32_t hash) {
  Node **slot = &buckets_[hash & bucketMask_];
  while (*slot != nullptr && ((*slot)->hash != hash || strcmp((*slot)->entry->brokerId, id) != 0)) {
    slot = &(*slot)->hashNext;
  }
  return slot;
}

FileEntry **IdIndex::LinkTo(const Node *node) const {
  return node->prev != nullptr ? &node->prev->entry->next : root_;
}

FileEntry **IdIndex::Stop(FileEntry **link, const char *id) {
  switch (mode_) {
    case kEnd:
      return id == nullptr ? end_ : nullptr;
    case kIds:
      if (id == nullptr) return tail_ != nullptr ? &tail_->entry->next : root_;
      if (link != root_) return nullptr;
      {
        Node *first = *FindFirst(id, HashId(id));
        if (first != nullptr) return LinkTo(first);
        return tail_ != nullptr ? &tail_->entry->next : root_;
      }
    default:
      return nullptr;
  }
}

void IdIndex::Appended(FileEntry *entry) {
  switch (mode_) {
    case kEnd:
      end_ = &entry->next;
      return;
    case kIds: {
      Node *node = NewNode();
      if (node == nullptr) {
        Drop();
        return;
      }
      node->entry = entry;
      Link(node);
      return;
    }
    default:
      return;
  }
}

void IdIndex::Unlinked(FileEntry *entry) {
  if (mode_ == kEnd) {
    // Only the end is known, and the end is all an unlink can move.
    if (end_ == &entry->next) Drop();
    return;
  }
  if (mode_ != kIds) return;

  uint32_t hash = HashId(entry->brokerId);
  Node **slot = FindFirst(entry->brokerId, hash);
  Node *first = *slot;
  Node *before = nullptr;  // the node before ours in the id chain
  Node *node = first;
  while (node != nullptr && node->entry != entry) {
    before = node;
    node = node->sameNext;
  }
  if (node == nullptr) {
    // Not an entry this index knows: it can no longer vouch for the list.
    Drop();
    return;
  }

  if (before == nullptr) {
    Node *successor = node->sameNext;
    if (successor != nullptr) {
      successor->hashNext = node->hashNext;
      successor->sameLast = node->sameLast;
      *slot = successor;
    } else {
      *slot = node->hashNext;
    }
  } else {
    before->sameNext = node->sameNext;
    if (first->sameLast == node) first->sameLast = before;
  }

  if (node->prev != nullptr) {
    node->prev->next = node->next;
  } else {
    head_ = node->next;
  }
  if (node->next != nullptr) {
    node->next->prev = node->prev;
  } else {
    tail_ = node->prev;
  }
  --nodeCount_;
}

FileEntry **WalkFrom(FileEntry **link, const char *id, IdIndex *index) {
  if (index != nullptr) {
    FileEntry **stop = index->Stop(link, id);
    if (stop != nullptr) return stop;
  }
  FileEntry **at = link;
  while (*at != nullptr && (id == nullptr || strcmp((*at)->brokerId, id) != 0)) at = &(*at)->next;
  return at;
}

}  // namespace hostlayer
