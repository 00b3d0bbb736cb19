// The stream cases: reading a big file, downloading a big body, and opening
// an audio reference, each beside the plain system or libcurl calls.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_cases.h"
#include "bench_support.h"
#include "hostlayer.h"
#include "support/http_server.h"

namespace hostlayer_bench {
namespace {

// Times the layer's file reading, URL download and audio open against stdio, libcurl and a
// hand-written copy that do the same work on the same number of bytes. The URL and audio cases
// first ask PeakInFreshProcess for a peak by stretch name, then do one untimed run before the
// timed loop. RunPeakStretch answers such a name: it prepares the work, meters one run and prints
// the peak. Both paths share the helpers Download, Transfer, OpenAudio and CopyAndOpen, so the
// measured memory and the measured time belong to the same code.
constexpr uint32_t kReadBlock = 64 << 10;
// The block of the copy baseline: a bounded buffer of the most memory the
// layer's copy may hold (1 MiB), which copies faster than 64 KiB blocks.
constexpr uint32_t kCopyBlock = 1 << 20;

// The conversion comes before the division, so fractions survive: 1572864 bytes give 1.5.
double Mib(uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

// A data service with an empty registry, for the stream table.
struct Service {
  // Must be zero-filled before hostlayer_GetInterfaces sees it.
  InterfaceSet set = {};
  bool Start() {
    // Zeroed, it has no paths and no cache files, so start-up scans nothing and the registry
    // begins empty.
    InstallInfo info = {};
    info.fmtVersion = HOSTLAYER_FORMAT_VERSION;
    return hostlayer_GetInterfaces(&set, &info) == RC_OK;
  }
  // Runs on every return from a case, so the failure exits need no release of their own.
  ~Service() { hostlayer_ReleaseInterfaces(&set); }
};

void ReadLayer(benchmark::State &state, uint64_t bytes) {
  std::string path = BigFile("read.bin", bytes);
  Service service;
  if (!service.Start()) {
    state.SkipWithError("start-up failed");
    return;
  }
  const IDataStream *streams = service.set.dataStreamInterface;
  // Allocated once outside the loop, so its cost is not part of the timing.
  std::vector<char> buffer(kReadBlock);
  for (auto _ : state) {
    DataStream *stream = nullptr;
    if (streams->Open(service.set.dataHandle, nullptr, path.c_str(), "rb", &stream) != RC_OK) {
      state.SkipWithError("open failed");
      break;
    }
    uint64_t total = 0;
    // With an item size of 1 the result is a byte count. Both 0 (end) and -1 (error) stop the
    // loop; an error then shows as a wrong total. A 1 MiB file takes 16 full blocks and a
    // seventeenth call that returns 0.
    for (int32_t got; (got = streams->Read(buffer.data(), 1, kReadBlock, stream)) > 0;) {
      total += static_cast<uint64_t>(got);
    }
    streams->Close(stream);
    if (total != bytes) state.SkipWithError("short read");
  }
  // All iterations together, from which the library derives bytes per second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void ReadBaseline(benchmark::State &state, uint64_t bytes) {
  std::string path = BigFile("read.bin", bytes);
  std::vector<char> buffer(kReadBlock);
  for (auto _ : state) {
    FILE *file = fopen(path.c_str(), "rb");
    if (file == nullptr) {
      state.SkipWithError("fopen failed");
      break;
    }
    uint64_t total = 0;
    for (size_t got; (got = fread(buffer.data(), 1, kReadBlock, file)) > 0;) total += got;
    fclose(file);
    if (total != bytes) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// One loopback server for the run, serving a generated body.
const hostlayer_test::HttpServer *Server(uint64_t bytes) {
  // Built on the first call and kept for the process. The size given then fixes the body, so
  // callers must all pass the same one, as they do with sizes.urlBytes.
  static std::unique_ptr<hostlayer_test::HttpServer> server;
  if (!server) {
    server = std::make_unique<hostlayer_test::HttpServer>();
    server->ServeGenerated("/body", bytes);
    if (!server->Start()) return nullptr;
  }
  return server.get();
}

// The layer's download of the whole body, through a URL stream class of its
// own. Null when it failed.
UrlReader *Download(UrlStreamClass *urlClass, const std::string &url, uint64_t bytes) {
  UrlReader *reader = nullptr;
  if (hostlayer_urlstream_Open(urlClass, url.c_str(), &reader) != RC_OK) return nullptr;
  // A body of another size counts as a failure. The reader is closed here because the caller gets
  // null and could not close it.
  if (hostlayer_urlstream_GetSize(reader) != bytes) {
    hostlayer_urlstream_Close(reader);
    return nullptr;
  }
  return reader;
}

void UrlLayer(benchmark::State &state, uint64_t bytes) {
  const hostlayer_test::HttpServer *server = Server(bytes);
  UrlStreamClass *urlClass = nullptr;
  if (server == nullptr || hostlayer_urlstream_Initialize(nullptr, &urlClass) != RC_OK) {
    state.SkipWithError("no server or no URL stream class");
    return;
  }
  std::string url = server->Url("/body");
  auto download = [&]() { return Download(urlClass, url, bytes); };
  uint64_t peak = 0;
  // The peak is taken first; the download here then proves the path works before anything is
  // timed.
  UrlReader *first = PeakInFreshProcess("url_layer", &peak) ? download() : nullptr;
  if (first == nullptr) {
    state.SkipWithError("download failed");
    hostlayer_urlstream_Uninitialize(urlClass);
    return;
  }
  // Without this close the content would stay cached under its URL, and the timed opens would find
  // it there instead of downloading.
  hostlayer_urlstream_Close(first);
  for (auto _ : state) {
    UrlReader *reader = download();
    // Only the download is timed, not the release of the body.
    state.PauseTiming();
    if (reader == nullptr) state.SkipWithError("download failed");
    hostlayer_urlstream_Close(reader);  // the last reader: the content goes
    state.ResumeTiming();
  }
  hostlayer_urlstream_Uninitialize(urlClass);
  state.counters["peak_mib"] = Mib(peak);
  // Memory relative to the content: a 96 MiB peak for a 64 MiB body gives 1.5.
  state.counters["peak_per_body"] = static_cast<double>(peak) / static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// A growing body for the libcurl baseline. size never exceeds capacity, and whoever declares one
// frees bytes.
struct Doubling {
  char *bytes = nullptr;
  size_t size = 0;
  size_t capacity = 0;
};

// libcurl's write callback, called once for each piece of the body. Returning anything but the
// length received makes libcurl abort the transfer.
size_t Collect(char *data, size_t size, size_t count, void *user) {
  auto *buffer = static_cast<Doubling *>(user);
  size_t length = size * count;
  if (buffer->size + length > buffer->capacity) {
    // Doubling keeps the number of reallocations small. With 20000 bytes held in 32768 and 16384
    // more arriving, 36384 are needed and the capacity becomes 65536.
    size_t capacity = buffer->capacity == 0 ? 16384 : buffer->capacity;
    while (capacity < buffer->size + length) capacity *= 2;
    // Kept apart from buffer->bytes, since a failed realloc leaves the old block allocated and its
    // owner must still free it.
    char *grown = static_cast<char *>(realloc(buffer->bytes, capacity));
    if (grown == nullptr) return 0;
    buffer->bytes = grown;
    buffer->capacity = capacity;
  }
  memcpy(buffer->bytes + buffer->size, data, length);
  buffer->size += length;
  return length;
}

// The buffer must start empty: Collect appends, and the final size is compared with the whole
// body. The handle keeps its other options between calls, so only the target changes.
bool Transfer(CURL *curl, Doubling *buffer, uint64_t bytes) {
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, buffer);
  return curl_easy_perform(curl) == CURLE_OK && buffer->size == bytes;
}

void UrlBaseline(benchmark::State &state, uint64_t bytes) {
  const hostlayer_test::HttpServer *server = Server(bytes);
  CURL *curl = curl_easy_init();
  if (server == nullptr || curl == nullptr) {
    state.SkipWithError("no server or no transfer handle");
    if (curl != nullptr) curl_easy_cleanup(curl);
    return;
  }
  std::string url = server->Url("/body");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  auto download = [&](Doubling *buffer) { return Transfer(curl, buffer, bytes); };
  uint64_t peak = 0;
  Doubling first;
  bool fine = PeakInFreshProcess("url_baseline", &peak) && download(&first);
  // Freed before the result is tested, because a failed transfer may have left a partial body;
  // null is fine for free.
  free(first.bytes);
  if (!fine) {
    state.SkipWithError("download failed");
    curl_easy_cleanup(curl);
    return;
  }
  for (auto _ : state) {
    // A new buffer each time, so every iteration pays for the growth from nothing.
    Doubling buffer;
    bool done = download(&buffer);
    state.PauseTiming();
    if (!done) state.SkipWithError("download failed");
    free(buffer.bytes);
    state.ResumeTiming();
  }
  curl_easy_cleanup(curl);
  state.counters["peak_mib"] = Mib(peak);
  state.counters["peak_per_body"] = static_cast<double>(peak) / static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

std::string AudioSource(uint64_t bytes) {
  std::string dir = Scratch() + "/audio";
  // The result is not tested: from the second call on the directory already exists.
  mkdir(dir.c_str(), 0755);
  return BigFile("audio/source.pcm", bytes);
}

// The layer's open of an audio reference (copied into ".daf" and opened).
bool OpenAudio(const Service &service, const std::string &name, uint64_t bytes) {
  FILE *file = nullptr;
  ResultCode rc =
      hostlayer_localstream_Open(service.set.dataHandle, nullptr, name.c_str(), "rb", &file);
  if (rc != RC_OK) return false;
  // The layer reports sizes as signed 32-bit values, so bytes must stay below 2 GiB. A size it
  // cannot find comes back as 0 and fails the comparison.
  bool whole = hostlayer_file_GetSize(file) == static_cast<int32_t>(bytes);
  hostlayer_file_Close(file);
  return whole;
}

void AudioLayer(benchmark::State &state, uint64_t bytes) {
  std::string name = "bench:" + AudioSource(bytes);
  Service service;
  if (!service.Start()) {
    state.SkipWithError("start-up failed");
    return;
  }
  auto open = [&]() { return OpenAudio(service, name, bytes); };
  uint64_t peak = 0;
  // As in the URL cases, one untimed open follows the peak measurement, so a broken set-up is
  // reported before the loop.
  if (!PeakInFreshProcess("audio_layer", &peak) || !open()) {
    state.SkipWithError("audio open failed");
    return;
  }
  for (auto _ : state) {
    if (!open()) {
      state.SkipWithError("audio open failed");
      break;
    }
  }
  state.counters["peak_mib"] = Mib(peak);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// The same work done soundly by hand: the source copied in 1 MiB reads and
// writes into a new temporary file beside the copy, the temporary file
// renamed over the copy, and the copy opened for reading.
bool CopyAndOpen(const std::string &source, const std::string &copy, uint64_t bytes) {
  FILE *in = fopen(source.c_str(), "rb");
  if (in == nullptr) return false;
  std::string temp = copy + "-XXXXXX";
  // mkstemp replaces the X characters in place, so temp afterwards holds the real name that rename
  // and unlink need.
  int fd = mkstemp(&temp[0]);
  FILE *out = fd >= 0 ? fdopen(fd, "wb") : nullptr;
  if (out == nullptr) {
    // Once fdopen succeeds, the stream owns the descriptor and fclose closes it; only before that
    // is a separate close needed.
    if (fd >= 0) close(fd);
    fclose(in);
    return false;
  }
  char *buffer = static_cast<char *>(malloc(kCopyBlock));
  uint64_t copied = 0;
  bool fine = true;
  // fine is tested before the next read, so a short write ends the loop at once.
  for (size_t got; fine && (got = fread(buffer, 1, kCopyBlock, in)) > 0; copied += got) {
    fine = fwrite(buffer, 1, got, out) == got;
  }
  free(buffer);
  fclose(in);
  // fclose flushes what stdio still buffers, so a full disk may show only here. It must come
  // before the rename, or an incomplete file could replace the copy.
  if (fclose(out) != 0) fine = false;
  // The count catches a read error, which ends the loop just as the end of the file does. Both
  // names share a directory, so the rename swaps the copy in one step.
  fine = fine && copied == bytes && rename(temp.c_str(), copy.c_str()) == 0;
  if (!fine) {
    unlink(temp.c_str());
    return false;
  }
  FILE *reopened = fopen(copy.c_str(), "rb");
  if (reopened == nullptr) return false;
  fclose(reopened);
  return true;
}

void AudioBaseline(benchmark::State &state, uint64_t bytes) {
  std::string source = AudioSource(bytes);
  std::string copy = Scratch() + "/baseline-copy";
  uint64_t peak = 0;
  if (!PeakInFreshProcess("audio_baseline", &peak) || !CopyAndOpen(source, copy, bytes)) {
    state.SkipWithError("copy failed");
    return;
  }
  for (auto _ : state) {
    if (!CopyAndOpen(source, copy, bytes)) {
      state.SkipWithError("copy failed");
      break;
    }
  }
  state.counters["peak_mib"] = Mib(peak);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// The shift drops any fraction of a MiB: "url", 67108864 and "layer" give "url/64MiB/layer".
std::string Name(const char *group, uint64_t bytes, const char *side) {
  return std::string(group) + "/" + std::to_string(bytes >> 20) + "MiB/" + side;
}

// Prepares the stretch of a case whose peak memory is measured, and returns
// it; an empty function for an unknown name or a failed preparation.
std::function<bool()> PrepareStretch(const std::string &name, const Sizes &sizes) {
  // These names must match the ones the cases pass to PeakInFreshProcess.
  if (name == "url_layer" || name == "url_baseline") {
    uint64_t bytes = sizes.urlBytes;
    const hostlayer_test::HttpServer *server = Server(bytes);
    if (server == nullptr) return {};
    std::string url = server->Url("/body");
    if (name == "url_layer") {
      UrlStreamClass *urlClass = nullptr;
      if (hostlayer_urlstream_Initialize(nullptr, &urlClass) != RC_OK) return {};
      // Captured by value, since the locals are gone by the time the stretch runs.
      return [=]() { return Download(urlClass, url, bytes) != nullptr; };
    }
    CURL *curl = curl_easy_init();
    if (curl == nullptr) return {};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    return [=]() {
      Doubling buffer;
      return Transfer(curl, &buffer, bytes);
    };
  }
  if (name == "audio_layer") {
    uint64_t bytes = sizes.audioBytes;
    std::string audio = "bench:" + AudioSource(bytes);
    // std::function needs a copyable callable, and copying a Service would release its interfaces
    // more than once. Sharing one keeps it alive until the last copy of the stretch goes.
    auto service = std::make_shared<Service>();
    if (!service->Start()) return {};
    return [=]() { return OpenAudio(*service, audio, bytes); };
  }
  if (name == "audio_baseline") {
    uint64_t bytes = sizes.audioBytes;
    std::string source = AudioSource(bytes), copy = Scratch() + "/baseline-copy";
    return [=]() { return CopyAndOpen(source, copy, bytes); };
  }
  return {};
}

}  // namespace

// Returns 2 when nothing could be prepared, 1 when the stretch failed and 0 with the peak printed.
// Nothing is printed on a failure.
int RunPeakStretch(const std::string &name, const Sizes &sizes) {
  // Preparation ends before the meter starts, leaving the server, handles and source file out of
  // the measured stretch.
  std::function<bool()> stretch = PrepareStretch(name, sizes);
  if (!stretch) return 2;
  PeakMeter meter;
  meter.Start();
  bool fine = stretch();
  // Read before printf, so output buffering cannot add to the figure.
  uint64_t peak = meter.PeakBytes();
  if (!fine) return 1;
  printf("%llu\n", static_cast<unsigned long long>(peak));
  return 0;
}

// Each layer case is registered with its baseline at the same size, so the two rows of a pair
// compare directly.
void RegisterStreamCases(const Sizes &sizes) {
  Register(sizes, Name("read", sizes.readBytes, "layer"), ReadLayer, sizes.readBytes);
  Register(sizes, Name("read", sizes.readBytes, "baseline"), ReadBaseline, sizes.readBytes);
  Register(sizes, Name("url", sizes.urlBytes, "layer"), UrlLayer, sizes.urlBytes);
  Register(sizes, Name("url", sizes.urlBytes, "baseline"), UrlBaseline, sizes.urlBytes);
  Register(sizes, Name("audio", sizes.audioBytes, "layer"), AudioLayer, sizes.audioBytes);
  Register(sizes, Name("audio", sizes.audioBytes, "baseline"), AudioBaseline, sizes.audioBytes);
}

}  // namespace hostlayer_bench
