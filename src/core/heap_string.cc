/*
 * Measures NUL-terminated text, which must not be null, for HeapCopyBytes.
 */
#include "core/heap_string.h"

#include <string.h>

namespace hostlayer {

char *HeapCopyString(void *heap, const char *text) {
  return HeapCopyBytes(heap, text, strlen(text));
}

}  // namespace hostlayer
