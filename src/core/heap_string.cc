#include "core/heap_string.h"

#include <stdint.h>
#include <string.h>

#include "hostlayer.h"

namespace hostlayer {

char *HeapCopyBytes(void *heap, const char *bytes, size_t length) {
  if (length >= UINT32_MAX) return nullptr;
  auto *copy = static_cast<char *>(hostlayer_heap_Malloc(heap, static_cast<uint32_t>(length + 1)));
  if (copy == nullptr) return nullptr;
  memcpy(copy, bytes, length);
  copy[length] = '\0';
  return copy;
}

char *HeapCopyString(void *heap, const char *text) {
  return HeapCopyBytes(heap, text, strlen(text));
}

}  // namespace hostlayer
