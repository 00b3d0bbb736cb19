// A class's side record: a chained hash of the exact URL strings of its
// nodes, each slot with the link that holds its node, so that a lookup and a
// removal from anywhere in the list cost the same at any size; the downloads
// in flight; the idle handles.
#include "url/content_index.h"

#include <pthread.h>
#include <stdint.h>
#include <string.h>

#include <new>

#include "core/trace.h"
#include "registry/id_index.h"
#include "registry/service_table.h"
#include "url/url_class.h"

namespace hostlayer {
namespace {

constexpr uint32_t kNone = UINT32_MAX;
// Slots held in the record itself, so that a class with few contents never
// allocates for its index. A power of two, as every capacity is.
constexpr uint32_t kInlineSlots = 16;
// Idle handles kept for the next transfers, each with its connections; a
// handle given back past these is released.
constexpr int kIdleHandles = 8;

const char kOpen[] = "hostlayer_urlstream_Open";

// The same hash the registry files its ids under.
uint32_t HashUrl(const char *url) { return HashId(url, strlen(url)); }

// Holds a mutex for its scope.
class Held {
 public:
  explicit Held(pthread_mutex_t *mutex) : mutex_(mutex) { pthread_mutex_lock(mutex_); }
  ~Held() { pthread_mutex_unlock(mutex_); }
  Held(const Held &) = delete;
  Held &operator=(const Held &) = delete;

 private:
  pthread_mutex_t *mutex_;
};

// The list of a cache bracketed by the lock service for its scope, as every
// change and walk of the list is.
class Bracketed {
 public:
  explicit Bracketed(const UrlContentCache *cache) : lock_(cache->lock) {
    hostlayer_critsec_Enter(lock_);
  }
  ~Bracketed() { hostlayer_critsec_Leave(lock_); }
  Bracketed(const Bracketed &) = delete;
  Bracketed &operator=(const Bracketed &) = delete;

 private:
  uint32_t lock_;
};

}  // namespace

// A download in flight, on the stack of the open that runs it, which stays
// until every open that waited for it has taken its outcome.
struct InFlight {
  const char *url;
  uint32_t hash;
  InFlight *next;
  int waiters;
  bool done;
  ResultCode result;
  UrlCacheNode *node;  // the stored node, when result is RC_OK
};

class ContentIndex {
 public:
  explicit ContentIndex(UrlStreamClass *owner)
      : owner_(owner), cache_(owner->cache), template_(static_cast<CURL *>(owner->curlHandle)) {
    ClearSlots();
  }
  ~ContentIndex() {
    for (int i = 0; i < idleCount_; ++i) curl_easy_cleanup(idle_[i]);
    FreeBlocks();
  }
  ContentIndex(const ContentIndex &) = delete;
  ContentIndex &operator=(const ContentIndex &) = delete;

  bool Describes(const UrlStreamClass *urlClass) const {
    return owner_ == urlClass && cache_ == urlClass->cache && template_ == urlClass->curlHandle;
  }

  // The cache operations; the lock held.
  UrlCacheNode *Find(const char *url, uint32_t hash);
  void Push(UrlCacheNode *node, uint32_t hash);
  UrlCacheNode *Drop(const char *url, uint32_t hash);
  InFlight *InFlightFor(const char *url, uint32_t hash) const;
  void StartFlight(InFlight *flight);
  void EndFlight(InFlight *flight);

  CURL *TakeHandle();
  void GiveBack(CURL *curl);

  UrlStreamClass *owner_;
  UrlContentCache *cache_;
  CURL *template_;  // the configured handle, never used for a transfer
  ContentIndex *next_ = nullptr;  // in the chain of side records
  pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t changed_ = PTHREAD_COND_INITIALIZER;  // a flight ended, or lost its waiters

 private:
  struct Slot {
    UrlCacheNode *node;  // null on a free slot
    UrlCacheNode **link;  // the head or the next field that holds node
    uint32_t hash;
    uint32_t chainNext;  // the next slot of the bucket, or of the free slots
  };

  bool Usable();
  bool Rebuild();
  void ClearSlots();
  void FreeBlocks();
  bool Grow();
  uint32_t FindSlot(const char *url, uint32_t hash) const;
  uint32_t SlotOf(const UrlCacheNode *node) const;
  bool Insert(UrlCacheNode *node, UrlCacheNode **link, uint32_t hash);
  void Remove(uint32_t slot);
  void Saw() {
    seenHead_ = cache_->head;
    seenCount_ = cache_->nodeCount;
  }

  InFlight *flights_ = nullptr;

  pthread_mutex_t handleLock_ = PTHREAD_MUTEX_INITIALIZER;
  CURL *idle_[kIdleHandles] = {};
  int idleCount_ = 0;

  // One bucket a slot: a chain is one node long on average.
  Slot inlineSlots_[kInlineSlots];
  uint32_t inlineBuckets_[kInlineSlots];
  Slot *slots_ = inlineSlots_;
  uint32_t *buckets_ = inlineBuckets_;
  uint32_t capacity_ = kInlineSlots;
  uint32_t used_ = 0;  // slots ever handed out, free ones included
  uint32_t free_ = kNone;
  bool on_ = true;  // the slots hold every node of the list as last seen
  UrlCacheNode *seenHead_ = nullptr;
  int32_t seenCount_ = 0;
};

void ContentIndex::ClearSlots() {
  for (uint32_t i = 0; i < capacity_; ++i) buckets_[i] = kNone;
  used_ = 0;
  free_ = kNone;
}

void ContentIndex::FreeBlocks() {
  void *heap = owner_->heap;
  if (slots_ != inlineSlots_) hostlayer_heap_Free(heap, slots_);
  if (buckets_ != inlineBuckets_) hostlayer_heap_Free(heap, buckets_);
  slots_ = inlineSlots_;
  buckets_ = inlineBuckets_;
  capacity_ = kInlineSlots;
}

// Twice the slots and buckets; false, with the index unchanged, when they
// cannot be allocated.
bool ContentIndex::Grow() {
  if (capacity_ > UINT32_MAX / 2 / sizeof(Slot)) return false;
  uint32_t capacity = capacity_ * 2;
  void *heap = owner_->heap;
  auto *slots = static_cast<Slot *>(hostlayer_heap_Malloc(heap, capacity * sizeof(Slot)));
  auto *buckets = static_cast<uint32_t *>(hostlayer_heap_Malloc(heap, capacity * sizeof(uint32_t)));
  if (slots == nullptr || buckets == nullptr) {
    if (slots != nullptr) hostlayer_heap_Free(heap, slots);
    if (buckets != nullptr) hostlayer_heap_Free(heap, buckets);
    return false;
  }
  memcpy(slots, slots_, used_ * sizeof(Slot));
  for (uint32_t i = 0; i < capacity; ++i) buckets[i] = kNone;
  // Free slots stay chained among themselves; only used ones are rehashed.
  for (uint32_t i = 0; i < used_; ++i) {
    if (slots[i].node == nullptr) continue;
    uint32_t *bucket = &buckets[slots[i].hash & (capacity - 1)];
    slots[i].chainNext = *bucket;
    *bucket = i;
  }
  if (slots_ != inlineSlots_) hostlayer_heap_Free(heap, slots_);
  if (buckets_ != inlineBuckets_) hostlayer_heap_Free(heap, buckets_);
  slots_ = slots;
  buckets_ = buckets;
  capacity_ = capacity;
  return true;
}

uint32_t ContentIndex::FindSlot(const char *url, uint32_t hash) const {
  for (uint32_t s = buckets_[hash & (capacity_ - 1)]; s != kNone; s = slots_[s].chainNext) {
    if (slots_[s].hash == hash && strcmp(slots_[s].node->url, url) == 0) return s;
  }
  return kNone;
}

uint32_t ContentIndex::SlotOf(const UrlCacheNode *node) const {
  uint32_t hash = HashUrl(node->url);
  for (uint32_t s = buckets_[hash & (capacity_ - 1)]; s != kNone; s = slots_[s].chainNext) {
    if (slots_[s].node == node) return s;
  }
  return kNone;
}

bool ContentIndex::Insert(UrlCacheNode *node, UrlCacheNode **link, uint32_t hash) {
  uint32_t slot = free_;
  if (slot != kNone) {
    free_ = slots_[slot].chainNext;
  } else {
    if (used_ == capacity_ && !Grow()) return false;
    slot = used_++;
  }
  uint32_t *bucket = &buckets_[hash & (capacity_ - 1)];
  slots_[slot] = {node, link, hash, *bucket};
  *bucket = slot;
  return true;
}

void ContentIndex::Remove(uint32_t slot) {
  uint32_t *at = &buckets_[slots_[slot].hash & (capacity_ - 1)];
  while (*at != slot) at = &slots_[*at].chainNext;
  *at = slots_[slot].chainNext;
  slots_[slot].node = nullptr;
  slots_[slot].chainNext = free_;
  free_ = slot;
}

// The list read whole into the slots: after a change the index did not make.
// The same URL twice (which only a list made by hand holds) leaves the
// answers to the walk, which finds the newest.
bool ContentIndex::Rebuild() {
  ClearSlots();
  on_ = false;
  for (UrlCacheNode **link = &cache_->head; *link != nullptr; link = &(*link)->next) {
    uint32_t hash = HashUrl((*link)->url);
    if (FindSlot((*link)->url, hash) != kNone || !Insert(*link, link, hash)) return false;
  }
  on_ = true;
  Saw();
  return true;
}

bool ContentIndex::Usable() {
  if (on_ && seenHead_ == cache_->head && seenCount_ == cache_->nodeCount) return true;
  return Rebuild();
}

UrlCacheNode *ContentIndex::Find(const char *url, uint32_t hash) {
  Bracketed bracket(cache_);
  if (!Usable()) return *FindNodeLink(cache_, url);
  uint32_t slot = FindSlot(url, hash);
  return slot == kNone ? nullptr : slots_[slot].node;
}

void ContentIndex::Push(UrlCacheNode *node, uint32_t hash) {
  Bracketed bracket(cache_);
  bool usable = Usable();
  UrlCacheNode *older = cache_->head;
  PushNode(cache_, node);
  if (!usable) return;
  // A slot that cannot be had leaves the answers to the walk until a
  // rebuild can hold every node.
  if (!Insert(node, &cache_->head, hash)) {
    on_ = false;
    return;
  }
  if (older != nullptr) slots_[SlotOf(older)].link = &node->next;
  Saw();
}

UrlCacheNode *ContentIndex::Drop(const char *url, uint32_t hash) {
  Bracketed bracket(cache_);
  if (!Usable()) return DropNode(cache_, FindNodeLink(cache_, url));
  uint32_t slot = FindSlot(url, hash);
  if (slot == kNone) return nullptr;
  UrlCacheNode *node = slots_[slot].node;
  UrlCacheNode **link = slots_[slot].link;
  UrlCacheNode *after = node->next;
  node = DropNode(cache_, link);
  if (node != nullptr) {
    if (after != nullptr) slots_[SlotOf(after)].link = link;
    Remove(slot);
  }
  Saw();
  return node;
}

InFlight *ContentIndex::InFlightFor(const char *url, uint32_t hash) const {
  for (InFlight *flight = flights_; flight != nullptr; flight = flight->next) {
    if (flight->hash == hash && strcmp(flight->url, url) == 0) return flight;
  }
  return nullptr;
}

void ContentIndex::StartFlight(InFlight *flight) {
  flight->next = flights_;
  flights_ = flight;
}

void ContentIndex::EndFlight(InFlight *flight) {
  InFlight **at = &flights_;
  while (*at != flight) at = &(*at)->next;
  *at = flight->next;
}

// The configured handle is only read, by one duplication at a time.
CURL *ContentIndex::TakeHandle() {
  Held held(&handleLock_);
  if (idleCount_ > 0) return idle_[--idleCount_];
  return curl_easy_duphandle(template_);
}

// A duplicate shares the limits its template carries (CURLOPT_PRIVATE),
// which the class releases with the template: only the handle itself goes.
void ContentIndex::GiveBack(CURL *curl) {
  {
    Held held(&handleLock_);
    if (idleCount_ < kIdleHandles) {
      idle_[idleCount_++] = curl;
      return;
    }
  }
  curl_easy_cleanup(curl);
}

CURL *TakeTransferHandle(ContentIndex *index) { return index->TakeHandle(); }

void GiveBackTransferHandle(ContentIndex *index, CURL *curl) { index->GiveBack(curl); }

// Where the side record starts in a cache's block.
constexpr uint32_t kIndexOffset =
    (sizeof(UrlContentCache) + alignof(ContentIndex) - 1) / alignof(ContentIndex) *
    alignof(ContentIndex);

uint32_t CacheBlockBytes() { return kIndexOffset + sizeof(ContentIndex); }

void AttachContentIndex(UrlStreamClass *urlClass) {
  void *room = reinterpret_cast<char *>(urlClass->cache) + kIndexOffset;
  auto *index = new (room) ContentIndex(urlClass);
  UrlClassRecords &records = UrlClassTable();
  Held held(&records.lock);
  index->next_ = records.first;
  records.first = index;
}

void DetachContentIndex(UrlStreamClass *urlClass) {
  ContentIndex *gone = nullptr;
  {
    UrlClassRecords &records = UrlClassTable();
    Held held(&records.lock);
    for (ContentIndex **at = &records.first; *at != nullptr; at = &(*at)->next_) {
      if ((*at)->owner_ == urlClass) {
        gone = *at;
        *at = gone->next_;
        break;
      }
    }
  }
  if (gone != nullptr) gone->~ContentIndex();
}

ContentIndex *ContentIndexOf(const UrlStreamClass *urlClass) {
  UrlClassRecords &records = UrlClassTable();
  Held held(&records.lock);
  for (ContentIndex *index = records.first; index != nullptr; index = index->next_) {
    if (index->owner_ == urlClass) return index->Describes(urlClass) ? index : nullptr;
  }
  return nullptr;
}

ResultCode OpenContent(ContentIndex *index, const char *url, DownloadInto download,
                       DataBuffer **outContent) {
  uint32_t hash = HashUrl(url);
  InFlight mine = {url, hash, nullptr, 0, false, RC_OK, nullptr};
  {
    Held held(&index->lock_);
    if (UrlCacheNode *node = index->Find(url, hash)) {
      ++node->refCount;
      *outContent = node->content;
      return RC_OK;
    }
    if (InFlight *flight = index->InFlightFor(url, hash)) {
      ++flight->waiters;
      while (!flight->done) pthread_cond_wait(&index->changed_, &index->lock_);
      ResultCode result = flight->result;
      if (result == RC_OK) {
        ++flight->node->refCount;
        *outContent = flight->node->content;
      }
      if (--flight->waiters == 0) pthread_cond_broadcast(&index->changed_);
      if (result != RC_OK) {
        TraceFailure(kOpen, result, TraceUrl(trace_key::kUrl, url),
                     TraceText(trace_key::kReason,
                               "the download of this URL that the open waited for failed"));
      }
      return result;
    }
    index->StartFlight(&mine);
  }

  UrlCacheNode *node = nullptr;
  ResultCode result = download(index->owner_, index, url, &node);

  Held held(&index->lock_);
  if (result == RC_OK) {
    index->Push(node, hash);
    *outContent = node->content;
  }
  mine.done = true;
  mine.result = result;
  mine.node = node;
  index->EndFlight(&mine);
  // The waiters read this record: it stays until the last has left.
  if (mine.waiters > 0) {
    pthread_cond_broadcast(&index->changed_);
    while (mine.waiters > 0) pthread_cond_wait(&index->changed_, &index->lock_);
  }
  return result;
}

UrlCacheNode *DropContent(ContentIndex *index, const char *url) {
  uint32_t hash = HashUrl(url);
  Held held(&index->lock_);
  return index->Drop(url, hash);
}

int WaitersFor(ContentIndex *index, const char *url) {
  Held held(&index->lock_);
  InFlight *flight = index->InFlightFor(url, HashUrl(url));
  return flight != nullptr ? flight->waiters : 0;
}

}  // namespace hostlayer
