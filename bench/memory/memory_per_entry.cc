// Bytes of heap per registered entry, for the registry (entries and their two
// strings) and for the id index that a data service keeps over it, at a given
// number of entries (1,000,000 by default):
//
//   memory_per_entry [ENTRIES] [SCRATCH_DIR]
//
// The heap in use is read from the allocator (mallinfo2: small blocks in use
// plus mapped blocks), so the figures include the allocator's own overhead.
// Three registries of the same entries: read from a list file into a record
// of the program's own (no index: the registry alone), a data service started
// up from that list file (registry and index), and a data service that gets
// every entry through hostlayer_data_AddBrokeredData (the index grown as the
// entries come).
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "registry/registry.h"
#include "hostlayer.h"

namespace {

size_t HeapInUse() {
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// An id and a path of the usual lengths: voice/bank_0012/line_000123 and
// data/base/Voice/Bank_0012/Line_000123.dat.
std::string IdOf(unsigned i) {
  char text[64];
  snprintf(text, sizeof text, "voice/bank_%04u/line_%06u", i / 1000, i);
  return text;
}
std::string PathOf(unsigned i) {
  char text[96];
  snprintf(text, sizeof text, "data/base/Voice/Bank_%04u/Line_%06u.dat", i / 1000, i);
  return text;
}

size_t IndexBytes(DataClass *data) {
  return hostlayer::FactsOf(data).heapBytes;
}

DataClass *StartUp(const char *listPath) {
  InterfaceSet set{};
  InstallInfo info{};
  info.fmtVersion = HOSTLAYER_FORMAT_VERSION;
  info.listFilePath = listPath;
  if (hostlayer_data_GetInterface(&set, &info) != RC_OK) return nullptr;
  return set.dataHandle;
}

void Row(const char *what, double bytes, unsigned entries) {
  printf("  %-44s %8.1f bytes an entry\n", what, bytes / entries);
}

}  // namespace

int main(int argc, char **argv) {
  unsigned entries = argc > 1 ? unsigned(strtoul(argv[1], nullptr, 10)) : 1000000u;
  std::string dir = argc > 2 ? argv[2] : "/tmp";
  std::string listPath = dir + "/memory_per_entry." + std::to_string(getpid()) + ".lst";

  FILE *list = fopen(listPath.c_str(), "wb");
  if (list == nullptr) {
    perror(listPath.c_str());
    return 1;
  }
  size_t textBytes = 0;
  for (unsigned i = 0; i < entries; ++i) {
    std::string id = IdOf(i), path = PathOf(i);
    textBytes += id.size() + path.size() + 2;
    fprintf(list, "%s\t%s\r\n", id.c_str(), path.c_str());
  }
  fclose(list);

  // A first data service makes the process's lasting state (the transfer
  // library's), which is not the registry's.
  DataClass *empty = StartUp(nullptr);
  size_t base = HeapInUse();
  DataClass *emptyToo = StartUp(nullptr);
  size_t serviceBytes = HeapInUse() - base;
  hostlayer_data_ReleaseInterface(emptyToo);

  base = HeapInUse();
  DataClass plain{};
  if (hostlayer_ParseListFile(&plain, nullptr, listPath.c_str(), &plain.fileList) != RC_OK) {
    fprintf(stderr, "the list file did not read back\n");
    return 1;
  }
  size_t registry = HeapInUse() - base;
  hostlayer_FreeFiles(nullptr, nullptr, plain.fileList);

  base = HeapInUse();
  DataClass *loaded = StartUp(listPath.c_str());
  if (loaded == nullptr) return 1;
  size_t loadedTotal = HeapInUse() - base - serviceBytes;
  size_t loadedIndex = IndexBytes(loaded);
  hostlayer_data_ReleaseInterface(loaded);

  base = HeapInUse();
  DataClass *added = StartUp(nullptr);
  for (unsigned i = 0; i < entries; ++i) {
    if (hostlayer_data_AddBrokeredData(added, PathOf(i).c_str(), IdOf(i).c_str()) != RC_OK) {
      fprintf(stderr, "add %u failed\n", i);
      return 1;
    }
  }
  size_t addedTotal = HeapInUse() - base - serviceBytes;
  size_t addedIndex = IndexBytes(added);
  hostlayer_data_ReleaseInterface(added);
  hostlayer_data_ReleaseInterface(empty);
  remove(listPath.c_str());

  printf("%u entries, %zu-bit pointers; sizeof(FileEntry) %zu, id and path %.1f bytes of text\n",
         entries, sizeof(void *) * 8, sizeof(FileEntry), double(textBytes - 2.0 * entries) / entries);
  printf("start-up from the list file:\n");
  Row("registry (entry, id, path, allocator overhead)", double(registry), entries);
  Row("index, as the heap counts it", double(loadedTotal) - double(registry), entries);
  Row("index, its blocks' own sizes", double(loadedIndex), entries);
  Row("registry and index", double(loadedTotal), entries);
  printf("every entry added as brokered data:\n");
  Row("index, as the heap counts it", double(addedTotal) - double(registry), entries);
  Row("index, its blocks' own sizes", double(addedIndex), entries);
  Row("registry and index", double(addedTotal), entries);
  return 0;
}
