// The lock service. The layer runs on one thread, so a lock is a fixed word
// with nothing behind it, and entering never blocks.
#include "hostlayer.h"

extern "C" HOSTLAYER_API ResultCode hostlayer_critsec_GetInterface(InterfaceSet *set,
                                                                   const InstallInfo *) {
  set->critsecInterface = nullptr;
  set->critsecHandle = 0;
  return RC_OK;
}

extern "C" HOSTLAYER_API ResultCode hostlayer_critsec_ReleaseInterface(uint32_t) { return RC_OK; }

extern "C" HOSTLAYER_API ResultCode hostlayer_critsec_ObjOpen(uint32_t, void *, uint32_t *outLock) {
  if (outLock == nullptr) return RC_INVALID_ARG;
  *outLock = LOCK_DUMMY_HANDLE;
  return RC_OK;
}

extern "C" HOSTLAYER_API ResultCode hostlayer_critsec_ObjClose(uint32_t) { return RC_OK; }

extern "C" HOSTLAYER_API ResultCode hostlayer_critsec_Enter(uint32_t) { return RC_OK; }

extern "C" HOSTLAYER_API ResultCode hostlayer_critsec_Leave(uint32_t) { return RC_OK; }
