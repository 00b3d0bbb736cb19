// The entry points: bring the five services up in order, and down in reverse.
#include "core/trace.h"
#include "hostlayer.h"

namespace {

using Constructor = ResultCode (*)(InterfaceSet *, const InstallInfo *);

// The data and clock services allocate through heapHandle, so the heap comes first.
const Constructor kConstructors[] = {
    hostlayer_heap_GetInterface, hostlayer_critsec_GetInterface, hostlayer_data_GetInterface,
    hostlayer_log_GetInterface,  hostlayer_clock_GetInterface,
};

}  // namespace

// Stops at the first service that fails and releases what was built. That release also tests the
// handles of services not yet reached, so they must be zero when the caller passes the set in.
extern "C" HOSTLAYER_API ResultCode hostlayer_GetInterfaces(InterfaceSet *set,
                                                            const InstallInfo *info) {
  // Checked before any constructor runs, so a version mismatch leaves the set untouched.
  if (info->fmtVersion != HOSTLAYER_FORMAT_VERSION) {
    hostlayer::TraceFailure(
        "hostlayer_GetInterfaces", RC_VERSION,
        hostlayer::TraceNumber(hostlayer::trace_key::kVersion, static_cast<long long>(info->fmtVersion)));
    return RC_VERSION;
  }
  for (Constructor construct : kConstructors) {
    ResultCode rc = construct(set, info);
    if (rc != RC_OK) {
      hostlayer::TraceFailure("hostlayer_GetInterfaces", rc);
      hostlayer_ReleaseInterfaces(set);
      return rc;
    }
  }
  return RC_OK;
}

// Clearing each handle after its release lets a second call skip that service. The interface
// pointers stay in the set.
extern "C" HOSTLAYER_API ResultCode hostlayer_ReleaseInterfaces(InterfaceSet *set) {
  if (set->clockHandle != nullptr) {
    hostlayer_clock_ReleaseInterface(set->clockHandle);
    set->clockHandle = nullptr;
  }
  if (set->logHandle != 0) {
    hostlayer_log_ReleaseInterface(set->logHandle);
    set->logHandle = 0;
  }
  if (set->dataHandle != nullptr) {
    hostlayer_data_ReleaseInterface(set->dataHandle);
    set->dataHandle = nullptr;
  }
  if (set->critsecHandle != 0) {
    hostlayer_critsec_ReleaseInterface(set->critsecHandle);
    set->critsecHandle = 0;
  }
  // Called without a test, because the heap's handle is null even when the service is up. It comes
  // last, since the clock's release still frees through the heap.
  hostlayer_heap_ReleaseInterface(set->heapHandle);
  return RC_OK;
}
