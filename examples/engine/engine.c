/* An engine that loads the layer at run time with dlopen.
 *
 * The layer calls libcurl but does not name it among its needed libraries,
 * and it is linked with immediate binding: its libcurl functions must already
 * be in the process, with global binding, when it is loaded. So the engine
 * loads libcurl first with RTLD_GLOBAL (linking the engine with
 * -Wl,--no-as-needed -lcurl does the same), then the layer.
 *
 *   cc engine.c -o engine -ldl
 *   ./engine DATA_DIR BROKER_ID   prints the bytes of one data file, found by
 *                                 a scan of DATA_DIR, and of the same file
 *                                 read as a file:// URL through libcurl
 */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "hostlayer.h"

typedef ResultCode (*GetInterfacesFn)(InterfaceSet *set, const InstallInfo *info);
typedef ResultCode (*ReleaseInterfacesFn)(InterfaceSet *set);
typedef ResultCode (*GetFullPathNameFn)(const char *brokerId, char **outFullPath, DataClass *data);

/* libcurl's SONAME differs by TLS flavour; any one of them serves the layer. */
static const char *const kCurlNames[] = {"libcurl.so.4", "libcurl-gnutls.so.4", "libcurl-nss.so.4"};

static void *load_curl(void) {
  size_t i;
  for (i = 0; i < sizeof kCurlNames / sizeof kCurlNames[0]; i++) {
    void *curl = dlopen(kCurlNames[i], RTLD_NOW | RTLD_GLOBAL);
    if (curl != NULL) return curl;
  }
  fprintf(stderr, "engine: no libcurl: %s\n", dlerror());
  return NULL;
}

/* Copies the stream named name to standard output; 0 on success. */
static int print_stream(const InterfaceSet *set, const char *name) {
  const IDataStream *streams = set->dataStreamInterface;
  DataStream *stream = NULL;
  char buffer[4096];
  int32_t got;
  ResultCode rc = streams->Open(set->dataHandle, set->heapHandle, name, "rb", &stream);
  if (rc != RC_OK) {
    fprintf(stderr, "engine: %s: open failed: 0x%08X\n", name, (unsigned)rc);
    return 1;
  }
  while ((got = streams->Read(buffer, 1, sizeof buffer, stream)) > 0) {
    fwrite(buffer, 1, (size_t)got, stdout);
  }
  streams->Close(stream);
  return got < 0;
}

int main(int argc, char **argv) {
  void *curl = NULL, *layer = NULL;
  GetInterfacesFn get_interfaces;
  ReleaseInterfacesFn release_interfaces;
  GetFullPathNameFn get_full_path_name;
  InstallInfo info;
  InterfaceSet set;
  const char *dirs[1];
  char url[4096];
  char *path = NULL;
  ResultCode rc;
  int status = 1;

  if (argc != 3) {
    fprintf(stderr, "usage: engine DATA_DIR BROKER_ID\n");
    return 2;
  }
  curl = load_curl();
  if (curl == NULL) return 1;
  layer = dlopen("libhostlayer.so.1", RTLD_NOW);
  if (layer == NULL) {
    fprintf(stderr, "engine: %s\n", dlerror());
    goto done;
  }
  /* dlsym gives an object pointer; POSIX guarantees it converts. */
  *(void **)&get_interfaces = dlsym(layer, "hostlayer_GetInterfaces");
  *(void **)&release_interfaces = dlsym(layer, "hostlayer_ReleaseInterfaces");
  *(void **)&get_full_path_name = dlsym(layer, "hostlayer_data_GetFullPathName");
  if (get_interfaces == NULL || release_interfaces == NULL || get_full_path_name == NULL) {
    fprintf(stderr, "engine: %s\n", dlerror());
    goto done;
  }

  dirs[0] = argv[1];
  memset(&info, 0, sizeof info);
  memset(&set, 0, sizeof set); /* the set must start zero-filled */
  info.fmtVersion = HOSTLAYER_FORMAT_VERSION;
  info.pathCount = 1;
  info.paths = dirs;
  rc = get_interfaces(&set, &info);
  if (rc != RC_OK) {
    fprintf(stderr, "engine: start-up failed: 0x%08X\n", (unsigned)rc);
    goto done;
  }
  /* The broker id through the registry, then its file as a URL. */
  status = print_stream(&set, argv[2]);
  if (status == 0 && get_full_path_name(argv[2], &path, set.dataHandle) == RC_OK &&
      path[0] == '/') {
    /* The path is lent by the registry; it stays valid while the entry does. */
    snprintf(url, sizeof url, "file://%s", path);
    status = print_stream(&set, url);
  } else if (status == 0) {
    fprintf(stderr, "engine: %s: no absolute path is registered\n", argv[2]);
    status = 1;
  }
  release_interfaces(&set);

done:
  if (layer != NULL) dlclose(layer);
  dlclose(curl);
  return status;
}
