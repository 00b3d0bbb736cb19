// The heap service: the system allocator behind a handle that is never read.
#include "core/heap.h"

#include <stdlib.h>

#include "core/trace.h"
#include "hostlayer.h"

namespace hostlayer {

// HeapMalloc calls this for inline callers too, so the line names hostlayer_heap_Malloc even where
// that exported function was not entered.
void TraceMallocFailure(uint32_t size) {
  TraceFailure("hostlayer_heap_Malloc", RC_OUT_OF_MEMORY,
               TraceNumber(trace_key::kSize, static_cast<long long>(size)));
}

// Count and size are traced apart, so no product is formed that could overflow 32 bits.
void TraceCallocFailure(uint32_t count, uint32_t size) {
  TraceFailure("hostlayer_heap_Calloc", RC_OUT_OF_MEMORY,
               TraceNumber(trace_key::kCount, static_cast<long long>(count)),
               TraceNumber(trace_key::kSize, static_cast<long long>(size)));
}

}  // namespace hostlayer

namespace {

// The entries are matched to the members of IHeap by position, so their order must follow its
// declaration.
const IHeap kHeapInterface = {
    hostlayer_heap_Malloc,
    hostlayer_heap_Calloc,
    hostlayer_heap_Realloc,
    hostlayer_heap_Free,
};

}  // namespace

// A null handle is this service's normal value, not a sign of failure. The table is static, so the
// release has nothing to free.
extern "C" HOSTLAYER_API ResultCode hostlayer_heap_GetInterface(InterfaceSet *set,
                                                                const InstallInfo *) {
  set->heapInterface = &kHeapInterface;
  set->heapHandle = nullptr;
  return RC_OK;
}

extern "C" HOSTLAYER_API ResultCode hostlayer_heap_ReleaseInterface(void *) { return RC_OK; }

extern "C" HOSTLAYER_API void *hostlayer_heap_Malloc(void *heap, uint32_t size) {
  return hostlayer::HeapMalloc(heap, size);
}

extern "C" HOSTLAYER_API void *hostlayer_heap_Calloc(void *heap, uint32_t count, uint32_t size) {
  return hostlayer::HeapCalloc(heap, count, size);
}

// A size of 0 frees the block and gives null, which is no failure.
extern "C" HOSTLAYER_API void *hostlayer_heap_Realloc(void *, void *block, uint32_t size) {
  // A null block makes this a plain allocation. When growing fails, realloc leaves the old block
  // allocated, so the caller still owns it and must not overwrite its only pointer with the null
  // result.
  void *grown = realloc(block, size);
  if (grown == nullptr && size != 0) {
    hostlayer::TraceFailure("hostlayer_heap_Realloc", RC_OUT_OF_MEMORY,
                            hostlayer::TraceNumber(hostlayer::trace_key::kSize, static_cast<long long>(size)));
  }
  return grown;
}

// The block may be null, which free ignores.
extern "C" HOSTLAYER_API void hostlayer_heap_Free(void *, void *block) { free(block); }
