// The download side of URL readers: a write function for libcurl that grows
// a content to the exact size of each block. The layer's own transfers
// write through their watch (transfer_watch.h), which reserves room ahead.
#ifndef HOSTLAYER_URL_URL_READER_H_
#define HOSTLAYER_URL_URL_READER_H_

#include <stddef.h>

namespace hostlayer {

// Appends itemSize * itemCount received bytes to the DataBuffer behind
// content and returns that count, or 0 (a write error for libcurl) when the
// bytes cannot be held: the block cannot grow, or the content's 32-bit size
// would pass UINT32_MAX. On 0 the content is unchanged.
size_t write_callback(char *received, size_t itemSize, size_t itemCount, void *content);

}  // namespace hostlayer

#endif  // HOSTLAYER_URL_URL_READER_H_
