// The URL stream class: the configured transfer handle and the cache of
// downloaded contents that all readers of one data service share, with the
// side record (content_index.h) that lets threads share them.
#include "url/url_class.h"

#include <curl/curl.h>
#include <string.h>

#include "hostlayer.h"
#include "url/content_index.h"
#include "url/transfer_handle.h"

namespace hostlayer {

void DataBufferFree(UrlStreamClass *urlClass, DataBuffer *content) {
  if (content == nullptr) return;
  // The content keeps the same heap handle as its class; the class's is used.
  void *heap = urlClass->heap;
  if (content->bytes != nullptr) hostlayer_heap_Free(heap, content->bytes);
  if (content->url != nullptr) hostlayer_heap_Free(heap, content->url);
  hostlayer_heap_Free(heap, content);
}

UrlCacheNode **FindNodeLink(UrlContentCache *cache, const char *url) {
  UrlCacheNode **link = &cache->head;
  while (*link != nullptr && strcmp((*link)->url, url) != 0) link = &(*link)->next;
  return link;
}

void PushNode(UrlContentCache *cache, UrlCacheNode *node) {
  node->next = cache->head;
  cache->head = node;
  ++cache->nodeCount;
}

UrlCacheNode *DropNode(UrlContentCache *cache, UrlCacheNode **link) {
  UrlCacheNode *node = *link;
  if (node == nullptr || --node->refCount != 0) return nullptr;
  *link = node->next;
  --cache->nodeCount;
  return node;
}

void UrlContentRemove(UrlContentCache *cache, const char *url) {
  UrlStreamClass *owner = cache->owner;
  UrlCacheNode *node = nullptr;
  if (ContentIndex *index = ContentIndexOf(owner)) {
    node = DropContent(index, url);
  } else {
    hostlayer_critsec_Enter(cache->lock);
    node = DropNode(cache, FindNodeLink(cache, url));
    hostlayer_critsec_Leave(cache->lock);
  }
  if (node == nullptr) return;
  DataBufferFree(owner, node->content);
  hostlayer_heap_Free(owner->heap, node->url);
  hostlayer_heap_Free(owner->heap, node);
}

}  // namespace hostlayer

extern "C" HOSTLAYER_API void hostlayer_urlstream_Uninitialize(UrlStreamClass *urlClass) {
  if (urlClass == nullptr) return;
  UrlContentCache *cache = urlClass->cache;
  if (cache != nullptr) {
    // Each node loses its references one at a time; the walk moves on only
    // once the current node is gone. The removals take the lock themselves.
    UrlCacheNode *node = cache->head;
    while (node != nullptr) {
      int32_t count = node->refCount;
      UrlCacheNode *next = node->next;
      hostlayer::UrlContentRemove(cache, node->url);
      if (count <= 1) node = next;
    }
    cache->head = nullptr;
    // The idle handles go with the side record, before the configured one
    // whose limits they share.
    hostlayer::DetachContentIndex(urlClass);
    if (cache->lock != 0) hostlayer_critsec_ObjClose(cache->lock);
    hostlayer_heap_Free(cache->owner->heap, cache);
  }
  urlClass->cache = nullptr;
  hostlayer::ReleaseTransferHandle(urlClass->heap, static_cast<CURL *>(urlClass->curlHandle));
  urlClass->curlHandle = nullptr;
  hostlayer_heap_Free(urlClass->heap, urlClass);
}

extern "C" HOSTLAYER_API ResultCode hostlayer_urlstream_Initialize(void *heap,
                                                                   UrlStreamClass **outUrlClass) {
  if (outUrlClass == nullptr) return RC_NULL_HANDLE;
  auto *urlClass =
      static_cast<UrlStreamClass *>(hostlayer_heap_Calloc(heap, 1, sizeof(UrlStreamClass)));
  if (urlClass == nullptr) return RC_OUT_OF_MEMORY;
  urlClass->heap = heap;
  urlClass->curlHandle = nullptr;
  urlClass->cache = nullptr;

  ResultCode result = RC_OK;
  auto *cache =
      static_cast<UrlContentCache *>(hostlayer_heap_Malloc(heap, hostlayer::CacheBlockBytes()));
  if (cache == nullptr) {
    result = RC_OUT_OF_MEMORY;
  } else {
    cache->owner = urlClass;
    cache->head = nullptr;
    cache->nodeCount = 0;
    cache->lock = 0;
    // The call's code is not what decides: a lock word still 0 is the failure.
    hostlayer_critsec_ObjOpen(0, heap, &cache->lock);
    // Attached here so that a failure below is undone by the teardown.
    urlClass->cache = cache;
    if (cache->lock == 0) {
      result = RC_SYSTEM;
    } else {
      CURL *curl = curl_easy_init();
      urlClass->curlHandle = curl;
      result = curl == nullptr ? RC_SYSTEM : hostlayer::SetUpTransferHandle(heap, curl);
      // Transfers run on duplicates of this handle, through the side record.
      if (result == RC_OK) hostlayer::AttachContentIndex(urlClass);
    }
  }
  if (result != RC_OK) {
    hostlayer_urlstream_Uninitialize(urlClass);
    return result;
  }
  *outUrlClass = urlClass;
  return RC_OK;
}
