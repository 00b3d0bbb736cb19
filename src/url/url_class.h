// The content cache of a URL stream class: the list operations and the
// release operations that readers, the cache's index and the teardown share.
#ifndef HOSTLAYER_URL_URL_CLASS_H_
#define HOSTLAYER_URL_URL_CLASS_H_

#include "hostlayer.h"

namespace hostlayer {

// The link that holds the newest node of url (compared whole, byte for
// byte), or the end link: a walk of the list.
UrlCacheNode **FindNodeLink(UrlContentCache *cache, const char *url);

// Pushes node at the head of the list and counts it.
void PushNode(UrlContentCache *cache, UrlCacheNode *node);

// Drops one reference to the node at *link; the node whose last reference
// went is taken out of the list and returned, else null (also for the end
// link).
UrlCacheNode *DropNode(UrlContentCache *cache, UrlCacheNode **link);

// Drops one reference to the content cached under url (compared whole, byte
// for byte). The last reference releases the node with its content. A url
// that is not cached changes nothing.
void UrlContentRemove(UrlContentCache *cache, const char *url);

// Releases one content with its bytes and its URL copy, through the class's
// heap handle. A null content is ignored.
void DataBufferFree(UrlStreamClass *urlClass, DataBuffer *content);

}  // namespace hostlayer

#endif  // HOSTLAYER_URL_URL_CLASS_H_
