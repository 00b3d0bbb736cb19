// Copies of text in the engine's heap. Every NUL-terminated copy the layer
// makes goes through here, so the size rule (the heap takes 32-bit sizes, and
// a length it cannot carry is refused, never cut) is decided once.
#ifndef HOSTLAYER_CORE_HEAP_STRING_H_
#define HOSTLAYER_CORE_HEAP_STRING_H_

#include <stddef.h>

namespace hostlayer {

// A copy of the first length bytes of bytes with a NUL after them, from heap.
// nullptr when the heap refuses or length + 1 does not fit 32 bits. The
// caller frees the copy with hostlayer_heap_Free on the same heap.
char *HeapCopyBytes(void *heap, const char *bytes, size_t length);

// A copy of the NUL-terminated text, as HeapCopyBytes.
char *HeapCopyString(void *heap, const char *text);

}  // namespace hostlayer

#endif  // HOSTLAYER_CORE_HEAP_STRING_H_
