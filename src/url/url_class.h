// The content cache of a URL stream class: the internal release operations
// that readers and the teardown share.
#ifndef HOSTLAYER_URL_URL_CLASS_H_
#define HOSTLAYER_URL_URL_CLASS_H_

#include "hostlayer.h"

namespace hostlayer {

// Drops one reference to the content cached under url (compared whole, byte
// for byte). The last reference releases the node with its content. A url
// that is not cached changes nothing.
void UrlContentRemove(UrlContentCache *cache, const char *url);

// Releases one content with its bytes and its URL copy, through the class's
// heap handle. A null content is ignored.
void DataBufferFree(UrlStreamClass *urlClass, DataBuffer *content);

}  // namespace hostlayer

#endif  // HOSTLAYER_URL_URL_CLASS_H_
