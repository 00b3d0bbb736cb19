// The log service offers no table: the layer reports through result codes only.
#include "hostlayer.h"

extern "C" HOSTLAYER_API ResultCode hostlayer_log_GetInterface(InterfaceSet *set,
                                                               const InstallInfo *) {
  set->logInterface = nullptr;
  set->logHandle = 0;
  return RC_OK;
}

extern "C" HOSTLAYER_API ResultCode hostlayer_log_ReleaseInterface(uint32_t) { return RC_OK; }
