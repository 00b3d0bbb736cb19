// The data service. Until the registry is built, its constructor succeeds
// and writes nothing, so start-up runs the other four services.
#include "hostlayer.h"

extern "C" HOSTLAYER_API ResultCode hostlayer_data_GetInterface(InterfaceSet *, const InstallInfo *) {
  return RC_OK;
}

extern "C" HOSTLAYER_API ResultCode hostlayer_data_ReleaseInterface(DataClass *data) {
  if (data == nullptr) return RC_INVALID_HANDLE;
  return RC_OK;
}
