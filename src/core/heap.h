// The heap service's allocations, inline: the exported hostlayer_heap_*
// functions are these, and the layer's own paths that allocate for every
// entry of a list (the list-file parse, the copies of ids and paths) call
// them without a call into the exported function. A failure is traced out
// of line.
#ifndef HOSTLAYER_CORE_HEAP_H_
#define HOSTLAYER_CORE_HEAP_H_

#include <stdint.h>
#include <stdlib.h>

namespace hostlayer {

void TraceMallocFailure(uint32_t size);
void TraceCallocFailure(uint32_t count, uint32_t size);

// The heap handle is never read: the system allocator is behind it.
inline void *HeapMalloc(void *, uint32_t size) {
  void *block = malloc(size);
  if (__builtin_expect(block == nullptr && size != 0, 0)) TraceMallocFailure(size);
  return block;
}

inline void *HeapCalloc(void *, uint32_t count, uint32_t size) {
  void *block = calloc(count, size);
  if (__builtin_expect(block == nullptr && count != 0 && size != 0, 0)) {
    TraceCallocFailure(count, size);
  }
  return block;
}

}  // namespace hostlayer

#endif  // HOSTLAYER_CORE_HEAP_H_
