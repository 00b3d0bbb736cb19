// Copies of text in the engine's heap. Every NUL-terminated copy the layer
// makes goes through here, so the size rule (the heap takes 32-bit sizes, and
// a length it cannot carry is refused, never cut) is decided once.
#ifndef HOSTLAYER_CORE_HEAP_STRING_H_
#define HOSTLAYER_CORE_HEAP_STRING_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "core/heap.h"

namespace hostlayer {

// A copy of the first length bytes of bytes with a NUL after them, from heap.
// nullptr when the heap refuses or length + 1 does not fit 32 bits. The
// caller frees the copy with hostlayer_heap_Free on the same heap. Inline:
// a list-file load makes two for every entry.
inline char *HeapCopyBytes(void *heap, const char *bytes, size_t length) {
  if (length >= UINT32_MAX) return nullptr;
  auto *copy = static_cast<char *>(HeapMalloc(heap, static_cast<uint32_t>(length + 1)));
  if (copy == nullptr) return nullptr;
  memcpy(copy, bytes, length);
  copy[length] = '\0';
  return copy;
}

// A copy of the NUL-terminated text, as HeapCopyBytes.
char *HeapCopyString(void *heap, const char *text);

}  // namespace hostlayer

#endif  // HOSTLAYER_CORE_HEAP_STRING_H_
