// The data stream service: one table through which the engine opens, reads,
// seeks, sizes, checks and writes its data, whatever kind of name it gives.
// Each stream wraps a stdio file or a URL reader and every slot passes the
// call on to the one it wraps.
#include "stream/datastream.h"

#include <stdio.h>
#include <string.h>

#include "core/trace.h"
#include "hostlayer.h"
#include "registry/registry.h"
#include "stream/name_kind.h"

namespace hostlayer {
namespace {

const IDataStream kDataStreamInterface = {
    hostlayer_datastream_Open,    hostlayer_datastream_Close, hostlayer_datastream_Read,
    hostlayer_datastream_Seek,    hostlayer_datastream_GetSize, hostlayer_datastream_Error,
    hostlayer_datastream_Write,
};

FILE *FileOf(const DataStream *stream) { return static_cast<FILE *>(stream->handle); }
UrlReader *ReaderOf(const DataStream *stream) { return static_cast<UrlReader *>(stream->handle); }

bool GoesToUrlSide(const char *name, const char *mode) {
  NameKind kind = ClassifyName(name, mode);
  return kind == NameKind::kFileUrl || kind == NameKind::kNetworkUrl;
}

// Where an open name led: the registered path of a broker id, the source of
// an audio reference, else the name itself.
const char *OpenTarget(DataClass *data, const char *name, NameKind kind) {
  if (kind == NameKind::kBrokerId) {
    FileEntry *entry = data->fileList;
    if (hostlayer_data_FindFileEntry(name, data->heap, &entry) == RC_OK) return entry->fullPath;
  }
  if (kind == NameKind::kAudioReference) return strchr(name, ':') + 1;
  return name;
}

// The open's line on the trace channel: the failure, or with
// HOSTLAYER_TRACE_OPENS=1 what the name resolved to.
void TraceOpenOutcome(DataClass *data, const char *name, const char *mode, ResultCode rc) {
  // A success asks one question of the environment and nothing more.
  if (rc == RC_OK && !TraceOpensOn()) return;
  NameKind kind = ClassifyName(name, mode);
  bool url = kind == NameKind::kFileUrl || kind == NameKind::kNetworkUrl;
  if (rc != RC_OK) {
    TraceFailure("hostlayer_datastream_Open", rc,
                 url ? TraceUrl(trace_key::kName, name) : TraceText(trace_key::kName, name),
                 TraceText(trace_key::kKind, NameKindWord(kind)), TraceText(trace_key::kMode, mode));
  } else {
    // The target may be an entry's path: it is written before a change can
    // free it.
    ReadingRegistry reading(kind == NameKind::kBrokerId ? data : nullptr);
    TraceOpen("hostlayer_datastream_Open", name, url, NameKindWord(kind),
              OpenTarget(data, name, kind));
  }
}

// Opens the wrapped reader or file into stream->handle. A URL stream is
// marked as one whatever the open reports, so that Close hands its (null)
// handle to the URL side.
ResultCode OpenWrapped(DataClass *data, void *heap, const char *name, const char *mode,
                       DataStream *stream) {
  if (GoesToUrlSide(name, mode)) {
    UrlStreamClass *urlClass = nullptr;
    ResultCode rc = hostlayer_data_GetStreamClassData(data, &urlClass);
    if (rc != RC_OK) return rc;
    UrlReader *reader = nullptr;
    rc = hostlayer_urlstream_Open(urlClass, name, &reader);
    stream->isUrl = 1;
    stream->handle = reader;
    return rc;
  }
  FILE *file = nullptr;
  ResultCode rc = hostlayer_localstream_Open(data, heap, name, mode, &file);
  stream->handle = file;
  return rc;
}

}  // namespace

const IDataStream *DataStreamInterface() { return &kDataStreamInterface; }

}  // namespace hostlayer

extern "C" HOSTLAYER_API ResultCode hostlayer_datastream_Open(DataClass *data, void *heap,
                                                              const char *name, const char *mode,
                                                              DataStream **outStream) {
  if (data == nullptr || name == nullptr || mode == nullptr || outStream == nullptr) {
    return RC_INVALID_ARG;
  }
  *outStream = nullptr;
  auto *stream = static_cast<DataStream *>(hostlayer_heap_Malloc(heap, sizeof(DataStream)));
  if (stream == nullptr) return RC_OUT_OF_MEMORY;
  stream->handle = nullptr;
  stream->isUrl = 0;
  stream->heap = heap;
  ResultCode rc = hostlayer::OpenWrapped(data, heap, name, mode, stream);
  hostlayer::TraceOpenOutcome(data, name, mode, rc);
  if (rc != RC_OK) {
    hostlayer_datastream_Close(stream);
    return rc;
  }
  *outStream = stream;
  return RC_OK;
}

extern "C" HOSTLAYER_API ResultCode hostlayer_datastream_Close(DataStream *stream) {
  if (stream == nullptr) return RC_OK;
  if (stream->isUrl == 1) {
    hostlayer_urlstream_Close(hostlayer::ReaderOf(stream));
  } else if (stream->handle != nullptr) {
    // The stream is gone whether or not the close succeeds; the engine has
    // nothing to retry.
    hostlayer_file_Close(hostlayer::FileOf(stream));
  }
  hostlayer_heap_Free(stream->heap, stream);
  return RC_OK;
}

extern "C" HOSTLAYER_API int32_t hostlayer_datastream_Read(void *buffer, uint32_t itemSize,
                                                           uint32_t itemCount, DataStream *stream) {
  if (stream == nullptr) return 0;
  if (stream->isUrl == 1) {
    return static_cast<int32_t>(
        hostlayer_urlstream_Read(buffer, itemSize, itemCount, hostlayer::ReaderOf(stream)));
  }
  return hostlayer_file_Read(buffer, itemSize, itemCount, hostlayer::FileOf(stream));
}

extern "C" HOSTLAYER_API ResultCode hostlayer_datastream_Seek(DataStream *stream, int32_t offset,
                                                              int32_t origin, int32_t direction) {
  if (stream == nullptr) return RC_INVALID_ARG;
  if (stream->isUrl == 1) {
    // The reader takes the same 32-bit words as unsigned values.
    return hostlayer_urlstream_Seek(hostlayer::ReaderOf(stream), static_cast<uint32_t>(offset),
                                    static_cast<uint32_t>(origin), direction);
  }
  return hostlayer_file_Seek(hostlayer::FileOf(stream), offset, origin, direction);
}

extern "C" HOSTLAYER_API uint32_t hostlayer_datastream_GetSize(DataStream *stream) {
  if (stream == nullptr) return 0;
  if (stream->isUrl == 1) return hostlayer_urlstream_GetSize(hostlayer::ReaderOf(stream));
  return static_cast<uint32_t>(hostlayer_file_GetSize(hostlayer::FileOf(stream)));
}

extern "C" HOSTLAYER_API ResultCode hostlayer_datastream_Error(DataStream *stream) {
  if (stream == nullptr) return RC_INVALID_ARG;
  if (stream->isUrl == 1) return hostlayer_urlstream_Error(hostlayer::ReaderOf(stream));
  return hostlayer_file_Error(hostlayer::FileOf(stream));
}

extern "C" HOSTLAYER_API uint32_t hostlayer_datastream_Write(const void *buffer, uint32_t itemSize,
                                                             uint32_t itemCount,
                                                             DataStream *stream) {
  if (stream == nullptr) return RC_INVALID_ARG;
  // A URL's content is read-only; the code's bit 31 tells it from a count.
  if (stream->isUrl == 1) return RC_NOT_SUPPORTED;
  return hostlayer_file_Write(buffer, itemSize, itemCount, hostlayer::FileOf(stream));
}
