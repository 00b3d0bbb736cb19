/* A tiny engine built against an installed hostlayer: it starts the layer
 * and prints the bytes of the file named by its argument, read as a file://
 * URL so that the libcurl the layer expects from the process is used too. */
#include <stdio.h>
#include <string.h>

#include "hostlayer.h"

int main(int argc, char **argv) {
  InstallInfo info;
  InterfaceSet set;
  DataStream *stream = NULL;
  char url[4096];
  char buffer[256];
  int32_t got = 0;
  ResultCode rc;

  if (argc != 2) return 2;
  memset(&info, 0, sizeof info);
  memset(&set, 0, sizeof set);
  info.fmtVersion = HOSTLAYER_FORMAT_VERSION;
  rc = hostlayer_GetInterfaces(&set, &info);
  if (rc != RC_OK) {
    fprintf(stderr, "consumer: start-up failed: 0x%08X\n", (unsigned)rc);
    return 1;
  }
  snprintf(url, sizeof url, "file://%s", argv[1]);
  rc = set.dataStreamInterface->Open(set.dataHandle, set.heapHandle, url, "rb", &stream);
  if (rc == RC_OK) {
    got = set.dataStreamInterface->Read(buffer, 1, sizeof buffer, stream);
    set.dataStreamInterface->Close(stream);
  }
  hostlayer_ReleaseInterfaces(&set);
  if (rc != RC_OK || got <= 0) {
    fprintf(stderr, "consumer: reading %s failed: 0x%08X\n", url, (unsigned)rc);
    return 1;
  }
  fwrite(buffer, 1, (size_t)got, stdout);
  return 0;
}
