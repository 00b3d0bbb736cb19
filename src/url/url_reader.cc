// URL readers: the whole body of a URL is downloaded once into the class's
// content cache, and every reader of that URL reads the shared bytes with its
// own position.
#include "url/url_reader.h"

#include <ctype.h>
#include <curl/curl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include "core/heap_string.h"
#include "core/trace.h"
#include "hostlayer.h"
#include "url/body_buffer.h"
#include "url/content_index.h"
#include "url/transfer_handle.h"
#include "url/transfer_watch.h"
#include "url/url_class.h"

namespace hostlayer {
namespace {

struct UrlScheme {
  const char *prefix;
  int32_t kind;
};

const UrlScheme kUrlSchemes[] = {
    {"http://", URL_SCHEME_NETWORK},
    {"ftp://", URL_SCHEME_NETWORK},
    {"https://", URL_SCHEME_NETWORK},
    {"file://", URL_SCHEME_FILE},
};

bool HasBytes(const UrlReader *reader) {
  return reader != nullptr && reader->content != nullptr && reader->content->bytes != nullptr;
}

const char kOpen[] = "hostlayer_urlstream_Open";

ResultCode TraceStep(const char *url, const char *step) {
  TraceFailure(kOpen, RC_SYSTEM, TraceUrl(trace_key::kUrl, url),
               TraceText(trace_key::kReason, step));
  return RC_SYSTEM;
}

// A failed perform on the trace channel: the layer's own limit that ended
// it, else libcurl's account (its error buffer, or the text of its code),
// with what to do where libcurl does not say it.
ResultCode TraceTransferFailure(const char *url, CURLcode code, const char *detail,
                                const TransferWatch &watch) {
  TraceField curl = TraceNumber(trace_key::kCurl, static_cast<long long>(code));
  TraceField where = TraceUrl(trace_key::kUrl, url);
  const TransferLimits &limits = watch.limits;
  const char *said = detail[0] != '\0' ? detail : curl_easy_strerror(code);
  char reason[CURL_ERROR_SIZE + 160];
  if (watch.stalled) {
    TraceFailure(kOpen, RC_SYSTEM, where, curl,
                 TraceText(trace_key::kReason, "no byte came within the stall timeout"),
                 TraceNumber(trace_key::kStallTimeout, limits.stallSeconds));
  } else if (watch.overLimit || code == CURLE_FILESIZE_EXCEEDED) {
    TraceFailure(kOpen, RC_SYSTEM, where, curl,
                 TraceText(trace_key::kReason, kBodyBoundReasons[limits.boundSource]),
                 TraceNumber(trace_key::kMaxBytes, limits.maxBytes));
  } else if (code == CURLE_OPERATION_TIMEDOUT && !watch.connected && limits.connectSeconds != 0) {
    TraceFailure(kOpen, RC_SYSTEM, where, curl,
                 TraceText(trace_key::kReason,
                           "no connection was made within the connect timeout"),
                 TraceNumber(trace_key::kConnectTimeout, limits.connectSeconds));
  } else if (code == CURLE_UNSUPPORTED_PROTOCOL && watch.secure) {
    // The one scheme an https transfer is not refused at its start is
    // https: what was refused is where a redirect led.
    snprintf(reason, sizeof reason,
             "a redirect from https may lead only to https, so the transfer is never "
             "downgraded: %s", said);
    TraceFailure(kOpen, RC_SYSTEM, where, curl, TraceRedacted(trace_key::kReason, reason));
  } else {
    bool malformed = code == CURLE_URL_MALFORMAT;
    snprintf(reason, sizeof reason, "%s%s", said,
             malformed ? "; characters such as spaces must be percent-encoded (%20)" : "");
    TraceFailure(kOpen, RC_SYSTEM, where, curl, TraceRedacted(trace_key::kReason, reason));
  }
  return RC_SYSTEM;
}

// Why a file:// URL cannot be a content before its transfer starts, or
// null: a path that names no regular file (a FIFO would hold the transfer
// until a writer comes, a device never ends). The path is the URL's as
// libcurl reads it: after an optional host, up to a query or fragment,
// percent-decoded. A path that cannot be looked at is left to libcurl.
const char *LocalFileFault(const char *url) {
  if (strncasecmp(url, "file://", 7) != 0) return nullptr;
  const char *path = url + 7;
  if (*path != '/') path = strchr(path, '/');
  if (path == nullptr) return nullptr;
  char decoded[PATH_MAX];
  size_t length = 0;
  for (const char *p = path; *p != '\0' && *p != '?' && *p != '#'; ++p) {
    if (length + 1 >= sizeof decoded) return nullptr;
    char byte = *p;
    if (byte == '%' && isxdigit(static_cast<unsigned char>(p[1])) &&
        isxdigit(static_cast<unsigned char>(p[2]))) {
      char hex[3] = {p[1], p[2], '\0'};
      byte = static_cast<char>(strtol(hex, nullptr, 16));
      p += 2;
    }
    if (byte == '\0') return nullptr;
    decoded[length++] = byte;
  }
  decoded[length] = '\0';
  struct stat info;
  if (stat(decoded, &info) != 0 || S_ISREG(info.st_mode)) return nullptr;
  if (S_ISDIR(info.st_mode)) return "the path names a directory, not a regular file";
  if (S_ISFIFO(info.st_mode)) return "the path names a FIFO, not a regular file";
  if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) {
    return "the path names a device, not a regular file";
  }
  return "the path names no regular file";
}

// Why no transfer of url is made at all, traced, or RC_OK.
ResultCode RefuseTransfer(const TransferLimits &limits, const char *url) {
  if (limits.refusedBy != nullptr) {
    TraceFailure(kOpen, RC_SYSTEM, TraceUrl(trace_key::kUrl, url),
                 TraceText(trace_key::kSetting, limits.refusedBy),
                 TraceText(trace_key::kReason,
                           "the setting's value cannot be read, so no URL is opened until it is "
                           "corrected or unset"));
    return RC_SYSTEM;
  }
  const char *fault = LocalFileFault(url);
  if (fault != nullptr) {
    TraceFailure(kOpen, RC_SYSTEM, TraceUrl(trace_key::kUrl, url),
                 TraceText(trace_key::kReason, fault));
    return RC_SYSTEM;
  }
  return RC_OK;
}

// The open line of a transfer that succeeded: its status, and where it
// ended after the redirects it followed.
void TraceTransferred(CURL *curl, const char *url, long responseCode) {
  char *effective = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective) != CURLE_OK) effective = nullptr;
  const TraceField fields[] = {
      TraceUrl(trace_key::kUrl, url), TraceNumber(trace_key::kStatus, responseCode),
      TraceUrl(trace_key::kEffective, effective != nullptr ? effective : url)};
  TraceNote(kOpen, kTraceOpenWord, fields, sizeof fields / sizeof fields[0]);
}

// The libcurl calls of a download, in order; the first that fails ends it.
// Redirects are followed only as the settings ask, so by default a 3xx body
// is the content.
ResultCode Transfer(CURL *curl, const char *url, DataBuffer *content) {
  long responseCode = 0;  // libcurl stores a long
  TransferWatch watch = StartWatch(curl, url, content);
  ResultCode refused = RefuseTransfer(watch.limits, url);
  if (refused != RC_OK) return refused;
  if (!PrepareTransfer(curl, url, &watch)) return TraceStep(url, "setopt");
  // libcurl's own account of a failure, kept only while a trace is taken; the
  // buffer is detached again before it goes out of scope.
  char detail[CURL_ERROR_SIZE];
  detail[0] = '\0';
  bool explained = TraceOn() && curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail) == CURLE_OK;
  CURLcode performed = curl_easy_perform(curl);
  if (explained) curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, static_cast<char *>(nullptr));
  if (performed != CURLE_OK) return TraceTransferFailure(url, performed, detail, watch);
  if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &responseCode) != CURLE_OK) {
    return TraceStep(url, "getinfo");
  }
  // 0 (no HTTP status: file://) and every code below 400 are successes.
  if (static_cast<int32_t>(responseCode) >= 400) {
    TraceFailure(kOpen, RC_READ, TraceUrl(trace_key::kUrl, url),
                 TraceNumber(trace_key::kStatus, responseCode));
    return RC_READ;
  }
  FitBody(&watch.body);
  if (TraceOpensOn()) TraceTransferred(curl, url, responseCode);
  return RC_OK;
}

// Downloads url into a new content and a node for it with one reference,
// not yet in the cache: on a handle of the class's side record, or on the
// class's own handle when it has none. On failure nothing is left allocated.
ResultCode DownloadNode(UrlStreamClass *urlClass, ContentIndex *index, const char *url,
                        UrlCacheNode **outNode) {
  void *heap = urlClass->heap;
  auto *content = static_cast<DataBuffer *>(hostlayer_heap_Calloc(heap, 1, sizeof(DataBuffer)));
  if (content == nullptr) return RC_OUT_OF_MEMORY;
  content->heap = heap;

  CURL *curl =
      index != nullptr ? TakeTransferHandle(index) : static_cast<CURL *>(urlClass->curlHandle);
  ResultCode result = curl == nullptr ? TraceStep(url, "duphandle") : Transfer(curl, url, content);
  if (index != nullptr && curl != nullptr) GiveBackTransferHandle(index, curl);
  if (result == RC_OK) {
    content->url = HeapCopyString(heap, url);
    // An empty body counts as a content that could not be made.
    if (content->bytes == nullptr || content->url == nullptr) result = RC_OUT_OF_MEMORY;
    if (content->bytes == nullptr) {
      TraceFailure(kOpen, result, TraceUrl(trace_key::kUrl, url),
                   TraceText(trace_key::kReason, "the transfer delivered no body"));
    }
  }
  UrlCacheNode *node = nullptr;
  if (result == RC_OK) {
    node = static_cast<UrlCacheNode *>(hostlayer_heap_Malloc(heap, sizeof(UrlCacheNode)));
    char *key = node != nullptr ? HeapCopyString(heap, url) : nullptr;
    if (key == nullptr) {
      if (node != nullptr) hostlayer_heap_Free(heap, node);
      result = RC_OUT_OF_MEMORY;
    } else {
      node->url = key;
    }
  }
  if (result != RC_OK) {
    DataBufferFree(urlClass, content);
    return result;
  }
  node->content = content;
  node->refCount = 1;
  node->next = nullptr;
  *outNode = node;
  return RC_OK;
}

// An open on a class the layer did not make, as on one thread: the lock
// service brackets the lookup, the download and the insertion.
ResultCode OpenUnindexed(UrlStreamClass *urlClass, const char *url, DataBuffer **outContent) {
  UrlContentCache *cache = urlClass->cache;
  hostlayer_critsec_Enter(cache->lock);
  ResultCode result = RC_OK;
  UrlCacheNode *node = *FindNodeLink(cache, url);
  if (node != nullptr) {
    ++node->refCount;
  } else {
    result = DownloadNode(urlClass, nullptr, url, &node);
    if (result == RC_OK) PushNode(cache, node);
  }
  if (result == RC_OK) *outContent = node->content;
  hostlayer_critsec_Leave(cache->lock);
  return result;
}

// The new position of a seek, or the failure; position is left alone.
ResultCode SeekPosition(uint32_t position, uint32_t size, uint32_t offset, uint32_t origin,
                        int32_t direction, uint32_t *outPosition) {
  if (origin > 2 || (direction != 1 && direction != -1)) return RC_INVALID_ARG;
  if (direction == 1) {
    // Forward seeks have no end, but they never wrap round to a place
    // before the base: the position stops at the largest one.
    uint64_t base = origin == 0 ? 0 : origin == 1 ? position : size;
    uint64_t target = base + offset;
    *outPosition = target > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(target);
    return RC_OK;
  }
  switch (origin) {
    case 0:
      // Backward from the start: only 0 is a place, and it is the start.
      if (offset != 0) return RC_SEEK;
      *outPosition = 0;
      return RC_OK;
    case 1:
      if (offset > position) return RC_SEEK;
      *outPosition = position - offset;
      return RC_OK;
    default:
      if (offset > size) return RC_SEEK;
      *outPosition = size - offset;
      return RC_OK;
  }
}

}  // namespace

size_t write_callback(char *received, size_t itemSize, size_t itemCount, void *content) {
  auto *buffer = static_cast<DataBuffer *>(content);
  uint32_t count = 0;
  if (!BlockCount(buffer->size, itemSize, itemCount, &count)) return 0;
  void *grown = hostlayer_heap_Realloc(buffer->heap, buffer->bytes, buffer->size + count);
  if (grown == nullptr) return 0;
  buffer->bytes = static_cast<unsigned char *>(grown);
  memcpy(buffer->bytes + buffer->size, received, count);
  buffer->size += count;
  return count;
}

}  // namespace hostlayer

extern "C" HOSTLAYER_API ResultCode hostlayer_urlstream_Open(UrlStreamClass *urlClass,
                                                             const char *url,
                                                             UrlReader **outReader) {
  if (urlClass == nullptr) return RC_NULL_HANDLE;
  void *heap = urlClass->heap;
  auto *reader = static_cast<UrlReader *>(hostlayer_heap_Calloc(heap, 1, sizeof(UrlReader)));
  if (reader == nullptr) return RC_OUT_OF_MEMORY;
  reader->owner = urlClass;
  reader->content = nullptr;
  reader->position = 0;
  reader->lastError = RC_OK;
  if (url == nullptr) {
    hostlayer_heap_Free(heap, reader);
    return RC_INVALID_ARG;
  }

  // A class of the layer's own is shared by threads through its side record.
  hostlayer::ContentIndex *index = hostlayer::ContentIndexOf(urlClass);
  ResultCode result =
      index != nullptr
          ? hostlayer::OpenContent(index, url, &hostlayer::DownloadNode, &reader->content)
          : hostlayer::OpenUnindexed(urlClass, url, &reader->content);

  if (result != RC_OK) {
    hostlayer_heap_Free(heap, reader);
    return result;
  }
  *outReader = reader;
  return RC_OK;
}

extern "C" HOSTLAYER_API void hostlayer_urlstream_Close(UrlReader *reader) {
  if (reader == nullptr) return;
  UrlStreamClass *owner = reader->owner;
  if (reader->content != nullptr) hostlayer::UrlContentRemove(owner->cache, reader->content->url);
  hostlayer_heap_Free(owner->heap, reader);
}

extern "C" HOSTLAYER_API uint32_t hostlayer_urlstream_Read(void *buffer, uint32_t itemSize,
                                                           uint32_t itemCount, UrlReader *reader) {
  if (buffer == nullptr || !hostlayer::HasBytes(reader)) return 0;
  const DataBuffer *content = reader->content;
  if (reader->position >= content->size) return 0;
  // The request is a 32-bit product: it wraps, so it never exceeds what the
  // caller's buffer was sized for.
  uint32_t wanted = itemSize * itemCount;
  uint32_t left = content->size - reader->position;
  uint32_t count = wanted < left ? wanted : left;
  memcpy(buffer, content->bytes + reader->position, count);
  reader->position += count;
  return count;
}

extern "C" HOSTLAYER_API ResultCode hostlayer_urlstream_Seek(UrlReader *reader, uint32_t offset,
                                                             uint32_t origin, int32_t direction) {
  if (!hostlayer::HasBytes(reader)) return RC_SEEK;
  uint32_t position = reader->position;
  ResultCode result = hostlayer::SeekPosition(reader->position, reader->content->size, offset,
                                              origin, direction, &position);
  reader->position = position;
  reader->lastError = result;
  return result;
}

extern "C" HOSTLAYER_API uint32_t hostlayer_urlstream_GetSize(UrlReader *reader) {
  return hostlayer::HasBytes(reader) ? reader->content->size : 0;
}

extern "C" HOSTLAYER_API ResultCode hostlayer_urlstream_Error(UrlReader *reader) {
  return hostlayer::HasBytes(reader) ? reader->lastError : RC_SYSTEM;
}

extern "C" HOSTLAYER_API int32_t UrlIsUrl(const char *name, int32_t *outSchemeKind) {
  if (outSchemeKind != nullptr) *outSchemeKind = 0;
  if (name == nullptr || name[0] == '\0') return 0;
  for (const hostlayer::UrlScheme &scheme : hostlayer::kUrlSchemes) {
    if (strncmp(name, scheme.prefix, strlen(scheme.prefix)) == 0) {
      if (outSchemeKind != nullptr) *outSchemeKind = scheme.kind;
      return 1;
    }
  }
  return 0;
}

extern "C" HOSTLAYER_API const char *UrlVStreamGetName(UrlReader *reader) {
  if (reader == nullptr || reader->content == nullptr) return nullptr;
  return reader->content->url;
}
