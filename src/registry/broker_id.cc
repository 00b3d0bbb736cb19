// Broker ids: the names under which the registry knows its data files, and
// the conversions between them, file names and full paths.
#include <string.h>

#include "core/heap_string.h"
#include "core/separator.h"
#include "hostlayer.h"

namespace hostlayer {
namespace {

// The byte of a data file name that stands for one byte of an id.
char FileNameByte(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return c;
  if (c == '/') return '_';
  return '-';
}

// The last component of path: after whichever separator comes last.
const char *LastComponent(const char *path) {
  const char *component = path;
  for (const char *p = path; *p != '\0'; ++p) {
    if (IsSeparator(*p)) component = p + 1;
  }
  return component;
}

}  // namespace
}  // namespace hostlayer

// Both conversions measure the source first and write no NUL before their
// end, so converting in place never shortens the string being read.
extern "C" HOSTLAYER_API ResultCode hostlayer_data_BuildFilenameFromBrokerId(char *dst,
                                                                            const char *brokerId) {
  if (dst == nullptr || brokerId == nullptr) return RC_INVALID_ARG;
  size_t length = strlen(brokerId);
  for (size_t i = 0; i < length; ++i) dst[i] = hostlayer::FileNameByte(brokerId[i]);
  memcpy(dst + length, ".dat", 5);
  return RC_OK;
}

extern "C" HOSTLAYER_API ResultCode hostlayer_data_BuildBrokerIdFromFilename(char *dst,
                                                                            const char *fileName) {
  if (dst == nullptr || fileName == nullptr) return RC_INVALID_ARG;
  size_t length = strlen(fileName);
  for (size_t i = 0; i < length; ++i) {
    char c = fileName[i];
    if (c == '.') {
      dst[i] = '\0';  // the first "." ends the id
      return RC_OK;
    }
    dst[i] = c == '_' ? '/' : c;
  }
  dst[length] = '\0';
  return RC_OK;
}

extern "C" HOSTLAYER_API char *hostlayer_CopyToChar(void *heap, const char *text) {
  if (text == nullptr) return nullptr;
  char *copy = hostlayer::HeapCopyString(heap, text);
  if (copy == nullptr) return nullptr;
  for (char *p = copy; *p != '\0'; ++p) {
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p + 0x20);
  }
  return copy;
}

extern "C" HOSTLAYER_API ResultCode hostlayer_BuildBrokerIdFromFullPath(void *heap,
                                                                        const char *path,
                                                                        char **outBrokerId,
                                                                        char **outFullPath) {
  if (outBrokerId == nullptr) return RC_INVALID_ARG;
  *outBrokerId = nullptr;
  if (outFullPath != nullptr) *outFullPath = nullptr;
  if (path == nullptr) return RC_INVALID_ARG;

  char *brokerId = hostlayer_CopyToChar(heap, hostlayer::LastComponent(path));
  if (brokerId == nullptr) return RC_OUT_OF_MEMORY;
  hostlayer_data_BuildBrokerIdFromFilename(brokerId, brokerId);
  if (outFullPath != nullptr) {
    auto size = static_cast<uint32_t>(strlen(path)) + 1;
    auto *fullPath = static_cast<char *>(hostlayer_heap_Calloc(heap, size, 1));
    if (fullPath == nullptr) {
      hostlayer_heap_Free(heap, brokerId);
      return RC_OUT_OF_MEMORY;
    }
    memcpy(fullPath, path, size - 1);  // the zeroed block supplies the NUL
    *outFullPath = fullPath;
  }
  *outBrokerId = brokerId;
  return RC_OK;
}
