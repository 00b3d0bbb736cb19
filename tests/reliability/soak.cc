// The soak: the layer used as an engine uses it, over and over, watching the
// process's resident memory, heap in use and open descriptors. Each phase
// takes its baseline right after its first cycle (after the first transfer,
// for the URL phases, whose first transfer makes libcurl's lasting
// allocations), prints the figures at 10% and at the end, and fails when
// any of them has grown past the baseline by more than allocator noise.
//
//   hostlayer_soak STREAM_CYCLES STARTUP_CYCLES TUNING_CYCLES [--quiet]
//
// Exit status 0 when every call succeeded and nothing grew, 1 otherwise, 2
// when the soak could not be set up.
#include <dirent.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "hostlayer.h"
#include "support/http_server.h"
#include "support/start_up.h"

// The soak leaves the allocator alone: the test server's hook into the
// allocation control has nothing to disarm here.
namespace hostlayer_test {
void DisarmAllocationFailure() {}
}  // namespace hostlayer_test

namespace {

using hostlayer_test::MakeInstallInfo;

// Growth that allocator noise may bring (arenas, trimming, a stdio buffer):
// a leak of a few bytes a cycle over the full run is far beyond it.
constexpr long kResidentSlackKiB = 512;
constexpr long kHeapSlackBytes = 256 * 1024;

struct Figures {
  long residentKiB = 0;
  long heapBytes = 0;
  int descriptors = 0;
};

long ResidentKiB() {
  FILE *status = fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (fgets(line, sizeof line, status) != nullptr) {
    if (strncmp(line, "VmRSS:", 6) == 0) kib = strtol(line + 6, nullptr, 10);
  }
  fclose(status);
  return kib;
}

int OpenDescriptors() {
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (struct dirent *entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - 1;  // the listing's own descriptor
}

Figures Measure() {
  malloc_trim(0);
  struct mallinfo2 info = mallinfo2();
  return {ResidentKiB(), static_cast<long>(info.uordblks + info.hblkhd), OpenDescriptors()};
}

bool Grew(const Figures &now, const Figures &base) {
  return now.descriptors > base.descriptors ||
         now.residentKiB > base.residentKiB + kResidentSlackKiB ||
         now.heapBytes > base.heapBytes + kHeapSlackBytes;
}

double Seconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::string Describe(const Figures &f) {
  char text[96];
  snprintf(text, sizeof text, "rss %6.1f MiB, heap %7.1f KiB, %2d fds",
           static_cast<double>(f.residentKiB) / 1024.0, static_cast<double>(f.heapBytes) / 1024.0,
           f.descriptors);
  return text;
}

// Runs one phase of cycles; false when a call failed or a figure grew.
bool RunPhase(const char *what, long cycles, bool quiet, const std::function<bool()> &cycle) {
  double started = Seconds();
  if (cycles <= 0) return true;
  if (!cycle()) {
    fprintf(stderr, "soak: %s: the first cycle failed\n", what);
    return false;
  }
  Figures base = Measure(), tenth = base;
  long tenthAt = cycles / 10 > 1 ? cycles / 10 : 1;
  for (long i = 1; i < cycles; ++i) {
    if (!cycle()) {
      fprintf(stderr, "soak: %s: cycle %ld failed\n", what, i + 1);
      return false;
    }
    if (i + 1 == tenthAt) tenth = Measure();
  }
  Figures end = Measure();
  bool grew = Grew(tenth, base) || Grew(end, base);
  if (!quiet || grew) {
    printf("soak: %-22s %8ld cycles %6.1f s | first %s | 10%% %s | end %s%s\n", what, cycles,
           Seconds() - started, Describe(base).c_str(), Describe(tenth).c_str(),
           Describe(end).c_str(), grew ? "  GREW" : "");
    fflush(stdout);
  }
  return !grew;
}

void WriteFile(const std::string &path, const std::string &bytes) {
  FILE *file = fopen(path.c_str(), "wb");
  if (file == nullptr) {
    perror(path.c_str());
    exit(2);
  }
  fwrite(bytes.data(), 1, bytes.size(), file);
  fclose(file);
}

std::string Pattern(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed) & 0xFF);
  return bytes;
}

// A scratch tree with data, tuning and audio files, removed at the end.
struct Tree {
  std::string root;
  Tree() {
    char pattern[] = "/tmp/hostlayer-soak-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      perror("mkdtemp");
      exit(2);
    }
    root = pattern;
    for (const char *dir : {"/data", "/data/sub", "/tuning", "/audio", "/cache", "/work"})
      mkdir((root + dir).c_str(), 0755);
    WriteFile(root + "/data/Voice_A.dat", Pattern(4096, 1));
    WriteFile(root + "/data/sub/Voice_B.dat", Pattern(1000, 2));
    WriteFile(root + "/data/broker.hdr", "[broker]\nname = soak\n");
    WriteFile(root + "/tuning/Tuning_Gain.dat", Pattern(100, 3));
    WriteFile(root + "/audio/a.pcm", Pattern(4096, 4));
  }
  ~Tree() {
    std::string command = "rm -rf '" + root + "'";
    if (system(command.c_str()) != 0) fprintf(stderr, "soak: could not remove %s\n", root.c_str());
  }
};

// Opens name, reads it whole in blocks and closes it; true when it held
// expected bytes.
bool OpenReadClose(const InterfaceSet &set, const std::string &name, size_t expected) {
  DataStream *stream = nullptr;
  if (set.dataStreamInterface->Open(set.dataHandle, set.heapHandle, name.c_str(), "rb", &stream) !=
      RC_OK) {
    return false;
  }
  char block[1024];
  size_t total = 0;
  int32_t got;
  while ((got = set.dataStreamInterface->Read(block, 1, sizeof block, stream)) > 0)
    total += static_cast<size_t>(got);
  bool closed = set.dataStreamInterface->Close(stream) == RC_OK;
  return closed && total == expected;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s STREAM_CYCLES STARTUP_CYCLES TUNING_CYCLES [--quiet]\n", argv[0]);
    return 2;
  }
  long streamCycles = atol(argv[1]), startupCycles = atol(argv[2]), tuningCycles = atol(argv[3]);
  bool quiet = argc > 4 && strcmp(argv[4], "--quiet") == 0;

  Tree tree;
  if (chdir((tree.root + "/work").c_str()) != 0) return 2;
  hostlayer_test::HttpServer server;
  server.ServeGenerated("/body", 4096);
  if (!server.Start()) {
    fprintf(stderr, "soak: the HTTP server did not start\n");
    return 2;
  }
  std::string data = tree.root + "/data", tuning = tree.root + "/tuning";
  std::string header = tree.root + "/cache/broker.hdr", list = tree.root + "/cache/files.lst";
  const char *paths[] = {data.c_str()};

  // One started layer serves the stream phases and the tuning phase.
  InstallInfo scan = MakeInstallInfo(paths, 1, header.c_str(), list.c_str());
  InterfaceSet set;
  memset(&set, 0, sizeof set);
  if (hostlayer_GetInterfaces(&set, &scan) != RC_OK) {
    fprintf(stderr, "soak: the start-up failed\n");
    return 2;
  }
  struct Kind {
    const char *what;
    std::string name;
    size_t size;
  };
  const Kind kinds[] = {
      {"open by broker id", "voice/a", 4096},
      {"open by path", tree.root + "/data/sub/Voice_B.dat", 1000},
      {"open an audio reference", "disk:" + tree.root + "/audio/a.pcm", 4096},
      {"open an http URL", server.Url("/body"), 4096},
      {"open a file URL", "file://" + tree.root + "/data/Voice_A.dat", 4096},
  };
  bool ok = true;
  for (const Kind &kind : kinds) {
    ok = RunPhase(kind.what, streamCycles, quiet,
                  [&] { return OpenReadClose(set, kind.name, kind.size); }) && ok;
  }

  const char *tuningPaths[] = {tuning.c_str()};
  TuningInfo tuningInfo = {0, 1, tuningPaths};
  ok = RunPhase("add and remove tuning", tuningCycles, quiet, [&] {
         return hostlayer_data_AddTuningData(set.dataHandle, &tuningInfo) == RC_OK &&
                hostlayer_data_RemoveTuningData(set.dataHandle, &tuningInfo) == RC_OK;
       }) && ok;
  hostlayer_ReleaseInterfaces(&set);

  InstallInfo cached = MakeInstallInfo(nullptr, 0, header.c_str(), list.c_str());
  ok = RunPhase("start-up and release", startupCycles, quiet, [&] {
         InterfaceSet scanned, reloaded;
         memset(&scanned, 0, sizeof scanned);
         memset(&reloaded, 0, sizeof reloaded);
         if (hostlayer_GetInterfaces(&scanned, &scan) != RC_OK) return false;
         hostlayer_ReleaseInterfaces(&scanned);
         if (hostlayer_GetInterfaces(&reloaded, &cached) != RC_OK) return false;
         bool two = reloaded.dataHandle->fileList != nullptr &&
                    reloaded.dataHandle->fileList->next != nullptr;
         hostlayer_ReleaseInterfaces(&reloaded);
         return two;
       }) && ok;
  if (!ok) fprintf(stderr, "soak: FAILED\n");
  return ok ? 0 : 1;
}
