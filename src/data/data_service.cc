// The data service: the DataClass behind the interface set's data handle.
// It owns the registry, the broker header text and the URL stream class, and
// lets the engine add and remove tuning directories and single files.
#include <string.h>

#include "core/heap_string.h"
#include "core/trace.h"
#include "data/cache_files.h"
#include "data/scan.h"
#include "registry/registry.h"
#include "hostlayer.h"
#include "stream/datastream.h"

namespace hostlayer {
namespace {

// Scans the data directories and saves the result in the cache files, or,
// without directories, reads the registry and the header text back from
// them. What was loaded before a failure stays on data for its release.
ResultCode LoadRegistry(DataClass *data, const InstallInfo *info) {
  void *heap = data->heap;
  if (info->pathCount != 0) {
    ResultCode rc = hostlayer_FindFiles(data, heap, info->pathCount, info->paths,
                                        &data->brokerHeader, &data->fileList, 1);
    if (rc != RC_OK) return rc;
    return hostlayer_data_StoreDataFiles(data->brokerHeader, data->fileList, data, heap,
                                         info->headerFilePath, info->listFilePath);
  }
  if (info->listFilePath == nullptr) return RC_OK;  // an empty registry
  return ReadCacheFiles(heap, info->headerFilePath, info->listFilePath, &data->fileList,
                        &data->brokerHeader);
}

}  // namespace
}  // namespace hostlayer

extern "C" HOSTLAYER_API ResultCode hostlayer_data_GetInterface(InterfaceSet *set,
                                                                const InstallInfo *info) {
  set->dataHandle = nullptr;
  void *heap = set->heapHandle;
  auto *data = static_cast<DataClass *>(hostlayer_heap_Calloc(heap, 1, sizeof(DataClass)));
  if (data == nullptr) return RC_OUT_OF_MEMORY;
  data->heap = heap;
  data->urlStreamClass = nullptr;

  ResultCode rc = hostlayer_datastream_Init(data, heap);
  if (rc != RC_OK) {
    hostlayer_heap_Free(heap, data);
    return rc;
  }
  if ((info->flags & INSTALL_FLAG_CHECK_DUPLICATES) != 0) data->checkDuplicates = 1;
  // In the table before the registry is loaded, so that its index follows
  // the scan or the list file.
  if (!hostlayer::RegisterService(data)) {
    hostlayer_datastream_Uninit(data);
    hostlayer_heap_Free(heap, data);
    return RC_OUT_OF_MEMORY;
  }

  rc = hostlayer::LoadRegistry(data, info);
  if (rc != RC_OK) {
    hostlayer_data_ReleaseInterface(data);
    return rc;
  }
  // A header word the caller filled stays; the object's text is then unseen.
  if (set->brokerHeader == nullptr) set->brokerHeader = data->brokerHeader;
  set->dataHandle = data;
  set->dataStreamInterface = hostlayer::DataStreamInterface();
  set->dataAuxInterface = nullptr;
  return RC_OK;
}

extern "C" HOSTLAYER_API ResultCode hostlayer_data_ReleaseInterface(DataClass *data) {
  if (data == nullptr) return RC_INVALID_HANDLE;
  hostlayer::UnregisterService(data);
  hostlayer_datastream_Uninit(data);
  // Stored words on entries belong to the engine and are not looked at.
  hostlayer_FreeFiles(data->heap, data->brokerHeader, data->fileList);
  hostlayer_heap_Free(data->heap, data);
  return RC_OK;
}

extern "C" HOSTLAYER_API ResultCode hostlayer_datastream_Init(DataClass *data, void *heap) {
  UrlStreamClass *urlClass = nullptr;
  if (hostlayer_urlstream_Initialize(heap, &urlClass) != RC_OK) return RC_URL_INIT;
  return hostlayer_data_SetStreamClassData(data, urlClass);
}

extern "C" HOSTLAYER_API ResultCode hostlayer_datastream_Uninit(DataClass *data) {
  UrlStreamClass *urlClass = nullptr;
  hostlayer_data_GetStreamClassData(data, &urlClass);
  hostlayer_urlstream_Uninitialize(urlClass);
  return hostlayer_data_SetStreamClassData(data, nullptr);
}

extern "C" HOSTLAYER_API ResultCode hostlayer_data_GetPlatformInfo(DataClass *data,
                                                                   uint32_t *outValue) {
  *outValue = data->platformInfo;
  return RC_OK;
}

extern "C" HOSTLAYER_API ResultCode hostlayer_data_SetPlatformInfo(DataClass *data,
                                                                   uint32_t value) {
  data->platformInfo = value;
  return RC_OK;
}

extern "C" HOSTLAYER_API ResultCode hostlayer_data_GetStreamClassData(DataClass *data,
                                                                      UrlStreamClass **outValue) {
  *outValue = data->urlStreamClass;
  return RC_OK;
}

// A class that is replaced here stays the caller's to release.
extern "C" HOSTLAYER_API ResultCode hostlayer_data_SetStreamClassData(DataClass *data,
                                                                      UrlStreamClass *value) {
  data->urlStreamClass = value;
  return RC_OK;
}

// The directories are read into the change's own chain beside the
// service's opens; only linking it in holds them back.
extern "C" HOSTLAYER_API ResultCode hostlayer_data_AddTuningData(DataClass *data,
                                                                 const TuningInfo *tuning) {
  if (tuning->pathCount == 0) return RC_OK;
  hostlayer::StagedChange change(data);
  ResultCode rc;
  {
    hostlayer::ListBatch gather(data, change.chain(), hostlayer::ListBatch::Kind::kGather);
    rc = hostlayer::FindFilesWith(&gather, data, data->heap, tuning->pathCount, tuning->paths,
                                  nullptr, change.chain(), 0);
  }
  rc = change.LinkGathered(rc);
  if (rc != RC_OK) hostlayer::TraceFailure("hostlayer_data_AddTuningData", rc);
  return rc;
}

extern "C" HOSTLAYER_API ResultCode hostlayer_data_RemoveTuningData(DataClass *data,
                                                                    const TuningInfo *tuning) {
  if (tuning->pathCount == 0) return RC_OK;
  hostlayer::StagedChange change(data);
  ResultCode rc;
  {
    hostlayer::ListBatch gather(data, change.chain(), hostlayer::ListBatch::Kind::kGather);
    rc = hostlayer::RemoveFilesWith(&gather, data, data->heap, tuning->pathCount, tuning->paths,
                                    change.chain(), 0);
  }
  rc = change.RemoveGathered(rc);
  if (rc != RC_OK) hostlayer::TraceFailure("hostlayer_data_RemoveTuningData", rc);
  return rc;
}

// The entry itself is made under the registry's lock: an add of an entry
// already present needs no block for it, and must not fail for want of one.
extern "C" HOSTLAYER_API ResultCode hostlayer_data_AddBrokeredData(DataClass *data,
                                                                   const char *fullPath,
                                                                   const char *brokerId) {
  void *heap = data->heap;
  char *idCopy = hostlayer::HeapCopyString(heap, brokerId);
  if (idCopy == nullptr) return RC_OUT_OF_MEMORY;
  char *pathCopy = hostlayer::HeapCopyString(heap, fullPath);
  if (pathCopy == nullptr) {
    hostlayer_heap_Free(heap, idCopy);
    return RC_OUT_OF_MEMORY;
  }
  // RC_OK: the new entry owns both copies, or they were released.
  hostlayer::ListBatch change(data, &data->fileList, hostlayer::ListBatch::Kind::kChange);
  return change.AddOrCount(pathCopy, hostlayer::KeyOf(idCopy), &data->fileList);
}

extern "C" HOSTLAYER_API ResultCode hostlayer_data_RemoveBrokeredData(DataClass *data,
                                                                      const char *brokerId) {
  return hostlayer_RemoveFileFromFileList(data, brokerId, &data->fileList);
}
