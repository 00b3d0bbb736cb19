// The registry cache files: the header file holds the broker header text, the
// list file one "id TAB path CR LF" line per entry. Both are written right
// after a scan and read back by a start-up that does not scan.
#include <string.h>

#include "data/replace_file.h"
#include "hostlayer.h"

namespace hostlayer {
namespace {

bool WriteBytes(const char *bytes, size_t length, FILE *stream) {
  uint32_t count = static_cast<uint32_t>(length);
  return hostlayer_file_Write(bytes, 1, count, stream) == count;
}

ResultCode WriteHeaderFile(DataClass *data, void *heap, const char *path, const char *text) {
  ReplacementFile file;
  ResultCode rc = OpenReplacement(data, heap, path, &file);
  if (rc != RC_OK) return rc;
  if (text == nullptr) text = "";
  if (!WriteBytes(text, strlen(text), file.stream)) {
    AbandonReplacement(&file);
    return RC_WRITE;
  }
  return CommitReplacement(&file);
}

ResultCode WriteListLine(void *heap, const FileEntry *entry, FILE *stream) {
  const char *brokerId = entry->brokerId != nullptr ? entry->brokerId : "";
  const char *fullPath = entry->fullPath != nullptr ? entry->fullPath : "";
  size_t idLength = strlen(brokerId);
  char *idCopy = static_cast<char *>(hostlayer_heap_Malloc(heap, static_cast<uint32_t>(idLength + 1)));
  if (idCopy == nullptr) return RC_OUT_OF_MEMORY;
  memcpy(idCopy, brokerId, idLength + 1);
  bool written = WriteBytes(idCopy, idLength, stream);
  hostlayer_heap_Free(heap, idCopy);
  written = written && WriteBytes("\t", 1, stream) &&
            WriteBytes(fullPath, strlen(fullPath), stream) && WriteBytes("\r\n", 2, stream);
  return written ? RC_OK : RC_WRITE;
}

ResultCode WriteListFile(DataClass *data, void *heap, const char *path, const FileEntry *list) {
  ReplacementFile file;
  ResultCode rc = OpenReplacement(data, heap, path, &file);
  if (rc != RC_OK) return rc;
  for (const FileEntry *entry = list; entry != nullptr; entry = entry->next) {
    rc = WriteListLine(heap, entry, file.stream);
    if (rc != RC_OK) {
      AbandonReplacement(&file);
      return rc;
    }
  }
  return CommitReplacement(&file);
}

// Every byte of the file and a NUL: a zero-byte file reads as an empty text.
ResultCode ReadHeaderFile(DataClass *data, void *heap, const char *path, char **outText) {
  FILE *file = nullptr;
  ResultCode rc = hostlayer_file_Open(data, heap, path, "rb", &file);
  if (rc != RC_OK) return rc;
  uint32_t size = static_cast<uint32_t>(hostlayer_file_GetSize(file));
  char *text = static_cast<char *>(hostlayer_heap_Malloc(heap, size + 1));
  if (text == nullptr) {
    rc = RC_OUT_OF_MEMORY;
  } else if (hostlayer_file_Read(text, 1, size, file) != static_cast<int32_t>(size)) {
    hostlayer_heap_Free(heap, text);
    rc = RC_READ;
  } else {
    text[size] = '\0';
    *outText = text;
  }
  hostlayer_file_Close(file);
  return rc;
}

}  // namespace
}  // namespace hostlayer

extern "C" HOSTLAYER_API ResultCode hostlayer_data_StoreDataFiles(const char *headerText,
                                                                  FileEntry *list, DataClass *data,
                                                                  void *heap,
                                                                  const char *headerFilePath,
                                                                  const char *listFilePath) {
  if (headerFilePath == nullptr && listFilePath == nullptr) return RC_OK;
  if (headerFilePath == nullptr || listFilePath == nullptr) return RC_INVALID_ARG;
  ResultCode rc = hostlayer::WriteHeaderFile(data, heap, headerFilePath, headerText);
  if (rc != RC_OK) return rc;
  return hostlayer::WriteListFile(data, heap, listFilePath, list);
}

extern "C" HOSTLAYER_API ResultCode hostlayer_GetBinaryBrokerFile(DataClass *data, void *heap,
                                                                  const char *path,
                                                                  char **outHeaderText) {
  *outHeaderText = nullptr;
  return hostlayer::ReadHeaderFile(data, heap, path, outHeaderText);
}
