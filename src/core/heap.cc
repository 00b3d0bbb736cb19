// The heap service: the system allocator behind a handle that is never read.
#include <stdlib.h>

#include "hostlayer.h"

namespace {

const IHeap kHeapInterface = {
    hostlayer_heap_Malloc,
    hostlayer_heap_Calloc,
    hostlayer_heap_Realloc,
    hostlayer_heap_Free,
};

}  // namespace

extern "C" HOSTLAYER_API ResultCode hostlayer_heap_GetInterface(InterfaceSet *set,
                                                                const InstallInfo *) {
  set->heapInterface = &kHeapInterface;
  set->heapHandle = nullptr;
  return RC_OK;
}

extern "C" HOSTLAYER_API ResultCode hostlayer_heap_ReleaseInterface(void *) { return RC_OK; }

extern "C" HOSTLAYER_API void *hostlayer_heap_Malloc(void *, uint32_t size) { return malloc(size); }

extern "C" HOSTLAYER_API void *hostlayer_heap_Calloc(void *, uint32_t count, uint32_t size) {
  return calloc(count, size);
}

extern "C" HOSTLAYER_API void *hostlayer_heap_Realloc(void *, void *block, uint32_t size) {
  return realloc(block, size);
}

extern "C" HOSTLAYER_API void hostlayer_heap_Free(void *, void *block) { free(block); }
