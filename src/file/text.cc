// Conversions between UTF-8 and the platform's one-byte character type. The
// two encodings hold the same bytes, so each direction is a heap copy.
#include "core/heap_string.h"
#include "hostlayer.h"

namespace hostlayer {
namespace {

ResultCode CopyText(char **out, const char *source, void *heap) {
  if (source == nullptr) return RC_NULL_STRING;
  *out = HeapCopyString(heap, source);
  return *out == nullptr ? RC_OUT_OF_MEMORY : RC_OK;
}

}  // namespace
}  // namespace hostlayer

extern "C" HOSTLAYER_API ResultCode hostlayer_UTF8_to_PLATFORM_TCHAR(PLATFORM_TCHAR **out,
                                                                     const char *source,
                                                                     void *heap) {
  return hostlayer::CopyText(out, source, heap);
}

extern "C" HOSTLAYER_API ResultCode hostlayer_PLATFORM_TCHAR_to_UTF8(char **out,
                                                                     const PLATFORM_TCHAR *source,
                                                                     void *heap) {
  return hostlayer::CopyText(out, source, heap);
}
