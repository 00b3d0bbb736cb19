// The side record of a URL stream class the layer made, which lets any
// number of threads open URLs on it at once: the lock of its content cache,
// an index of the cache by the exact URL string beside its list, the
// downloads in flight (so that one URL is downloaded once however many
// threads ask for it together) and the class's idle easy handles.
//
// The records are kept in the process-wide table of data services
// (registry/service_table.h), in a chain of their own: like the registry's
// id index, a record only ever caches what the list already says and never
// changes a result. A class the layer did not make has none; its cache is
// walked under the lock service alone, as on one thread.
//
// The lock is held for bookkeeping only (a lookup, a reference, a change of
// the list), never during a transfer. The list stays the only truth: an
// index that finds the list changed behind it (a head it did not store, a
// count it did not make) is rebuilt from the list, and one that cannot be
// (no memory, the same URL twice) leaves the answers to a walk.
#ifndef HOSTLAYER_URL_CONTENT_INDEX_H_
#define HOSTLAYER_URL_CONTENT_INDEX_H_

#include <curl/curl.h>

#include "hostlayer.h"

namespace hostlayer {

class ContentIndex;

// Where a download gets its easy handle: one of the class's idle handles, or
// a new duplicate of its configured one, so that every setting of the class
// holds for it. Null when a duplicate cannot be made (traced).
CURL *TakeTransferHandle(ContentIndex *index);
// Gives a handle of TakeTransferHandle back for the next transfer; past a few
// idle handles it is released.
void GiveBackTransferHandle(ContentIndex *index, CURL *curl);

// Downloads url on a handle of index into a new node with one reference,
// not yet in the list; RC_OK, or the failure with nothing left allocated.
using DownloadInto = ResultCode (*)(UrlStreamClass *urlClass, ContentIndex *index,
                                    const char *url, UrlCacheNode **outNode);

// The cache record of a class the layer makes is allocated with room for
// its side record after it, so that making a class allocates no more than
// its cache. The room is reached only through the table's record, never
// from a cache pointer, which may be a caller's.
uint32_t CacheBlockBytes();
// Makes the side record of urlClass in the room after its cache, whose
// configured handle is made, and enters it in the table.
void AttachContentIndex(UrlStreamClass *urlClass);
// Takes the side record of urlClass out of the table and ends it with its
// idle handles, once its list is empty; its room goes with the cache's
// block. Nothing for a class without one.
void DetachContentIndex(UrlStreamClass *urlClass);
// The side record of urlClass, or null: a class the layer did not make, or
// one whose cache or handle is no longer the one it was made with.
ContentIndex *ContentIndexOf(const UrlStreamClass *urlClass);

// An open of url: the content of its cached node with one reference more;
// else the outcome of the download of url already in flight, waited for
// (its content shared, or its failure returned and traced); else download,
// run without the lock, whose node enters the list at its head.
ResultCode OpenContent(ContentIndex *index, const char *url, DownloadInto download,
                       DataBuffer **outContent);

// Drops one reference to the node of url; the node whose last reference
// went is taken out of the list and returned for the caller to free, else
// null (a url that is not cached changes nothing).
UrlCacheNode *DropContent(ContentIndex *index, const char *url);

// Opens waiting for the download of url in flight (for tests that must know
// the waiters are there before the download ends).
int WaitersFor(ContentIndex *index, const char *url);

}  // namespace hostlayer

#endif  // HOSTLAYER_URL_CONTENT_INDEX_H_
