// The URL cache cases: an open with many contents held, by hit and by
// download, and eight slow downloads from eight threads at once, each beside
// the libcurl work it cannot go below.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <stdint.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench_cases.h"
#include "bench_support.h"
#include "hostlayer.h"
#include "support/http_server.h"

namespace hostlayer_bench {
namespace {

// About one second a body: 10 bytes, one every 100 ms.
constexpr uint64_t kSlowBytes = 10;
constexpr uint32_t kSlowIntervalMs = 100;
constexpr int kParallel = 8;

// A small file the held contents are downloaded from: each held URL is the
// file's with a query of its own, so every key is a new string.
const std::string &HeldFileUrl() {
  static const std::string url = "file://" + BigFile("url_held.dat", 200);
  return url;
}
std::string HeldUrl(uint32_t i) { return HeldFileUrl() + "?held=" + std::to_string(i); }

// A class holding count contents, each with one reader open, made once per
// count for the run.
struct Held {
  UrlStreamClass *urlClass = nullptr;
  std::vector<UrlReader *> readers;
  std::vector<std::string> urls;
};
Held *HeldContents(uint32_t count) {
  static std::unordered_map<uint32_t, std::unique_ptr<Held>> made;
  std::unique_ptr<Held> &held = made[count];
  if (held) return held.get();
  held = std::make_unique<Held>();
  if (hostlayer_urlstream_Initialize(nullptr, &held->urlClass) != RC_OK) return nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    UrlReader *reader = nullptr;
    held->urls.push_back(HeldUrl(i));
    if (hostlayer_urlstream_Open(held->urlClass, held->urls.back().c_str(), &reader) != RC_OK) {
      return nullptr;
    }
    held->readers.push_back(reader);
  }
  return held.get();
}

std::string Name(const char *group, uint32_t size, const char *side) {
  return std::string(group) + "/" + std::to_string(size) + "/" + side;
}

size_t Discard(char *, size_t size, size_t count, void *) { return size * count; }

// Open and close of a URL not held: the download of the file, its entry
// into the cache beside count others and its release.
void MissLayer(benchmark::State &state, uint32_t count) {
  Held *held = HeldContents(count);
  if (held == nullptr) {
    state.SkipWithError("the held contents could not be made");
    return;
  }
  const std::string url = HeldFileUrl() + "?new";
  for (auto _ : state) {
    UrlReader *reader = nullptr;
    if (hostlayer_urlstream_Open(held->urlClass, url.c_str(), &reader) != RC_OK) {
      state.SkipWithError("open failed");
      break;
    }
    hostlayer_urlstream_Close(reader);
  }
}

// The same transfer on one reused easy handle, into nothing.
void MissBaseline(benchmark::State &state, uint32_t) {
  CURL *curl = curl_easy_init();
  const std::string url = HeldFileUrl() + "?new";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Discard);
  for (auto _ : state) {
    if (curl_easy_perform(curl) != CURLE_OK) {
      state.SkipWithError("transfer failed");
      break;
    }
  }
  curl_easy_cleanup(curl);
}

// Open and close of held URLs in turn: a lookup and a reference, no
// transfer.
void HitLayer(benchmark::State &state, uint32_t count) {
  Held *held = HeldContents(count);
  if (held == nullptr) {
    state.SkipWithError("the held contents could not be made");
    return;
  }
  uint32_t next = 0;
  for (auto _ : state) {
    UrlReader *reader = nullptr;
    const std::string &url = held->urls[next];
    next = (next + 7919) % count;
    if (hostlayer_urlstream_Open(held->urlClass, url.c_str(), &reader) != RC_OK) {
      state.SkipWithError("open failed");
      break;
    }
    hostlayer_urlstream_Close(reader);
  }
}

// The same strings found in a hash map of the same size, and counted.
void HitBaseline(benchmark::State &state, uint32_t count) {
  std::unordered_map<std::string, int> counts;
  std::vector<std::string> urls;
  for (uint32_t i = 0; i < count; ++i) {
    urls.push_back(HeldUrl(i));
    counts[urls.back()] = 1;
  }
  uint32_t next = 0;
  for (auto _ : state) {
    auto found = counts.find(urls[next]);
    next = (next + 7919) % count;
    ++found->second;
    --found->second;
    benchmark::DoNotOptimize(found);
  }
}

// Every one of count held contents closed, the oldest first (the end of
// the list each time); the contents are downloaded again, untimed, before
// each iteration.
void CloseLayer(benchmark::State &state, uint32_t count) {
  UrlStreamClass *urlClass = nullptr;
  if (hostlayer_urlstream_Initialize(nullptr, &urlClass) != RC_OK) {
    state.SkipWithError("no URL stream class");
    return;
  }
  std::vector<UrlReader *> readers(count, nullptr);
  for (auto _ : state) {
    state.PauseTiming();
    for (uint32_t i = 0; i < count; ++i) {
      std::string url = HeldUrl(i);
      if (hostlayer_urlstream_Open(urlClass, url.c_str(), &readers[i]) != RC_OK) {
        state.SkipWithError("open failed");
        break;
      }
    }
    state.ResumeTiming();
    for (UrlReader *reader : readers) hostlayer_urlstream_Close(reader);
  }
  hostlayer_urlstream_Uninitialize(urlClass);
}

// The same strings taken out of a hash map of them in the same order, each
// freed with its block as a close frees a content.
void CloseBaseline(benchmark::State &state, uint32_t count) {
  std::vector<std::string> urls;
  for (uint32_t i = 0; i < count; ++i) urls.push_back(HeldUrl(i));
  for (auto _ : state) {
    state.PauseTiming();
    std::unordered_map<std::string, std::unique_ptr<char[]>> held;
    held.reserve(count);
    for (const std::string &url : urls) held.emplace(url, std::make_unique<char[]>(200));
    state.ResumeTiming();
    for (const std::string &url : urls) held.erase(url);
  }
}

const hostlayer_test::HttpServer *SlowServer() {
  static std::unique_ptr<hostlayer_test::HttpServer> server;
  if (!server) {
    server = std::make_unique<hostlayer_test::HttpServer>();
    for (int i = 0; i < kParallel; ++i) {
      server->ServeTrickled("/slow" + std::to_string(i), kSlowBytes, kSlowIntervalMs);
    }
    if (!server->Start()) return nullptr;
  }
  return server.get();
}

// Runs transfer(t) on threads threads at once; whether every one succeeded.
template <class Transfer>
bool AllSucceed(int threads, Transfer transfer) {
  std::vector<int> succeeded(threads, 0);
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) running.emplace_back([&, t] { succeeded[t] = transfer(t); });
  for (std::thread &thread : running) thread.join();
  for (int done : succeeded) {
    if (done == 0) return false;
  }
  return true;
}

// Eight distinct slow URLs opened from eight threads on one class, read and
// closed; one iteration is the time until the last is done.
void ParallelLayer(benchmark::State &state, int threads) {
  const hostlayer_test::HttpServer *server = SlowServer();
  UrlStreamClass *urlClass = nullptr;
  if (server == nullptr || hostlayer_urlstream_Initialize(nullptr, &urlClass) != RC_OK) {
    state.SkipWithError("no server or no URL stream class");
    return;
  }
  for (auto _ : state) {
    bool done = AllSucceed(threads, [&](int t) {
      UrlReader *reader = nullptr;
      std::string url = server->Url("/slow" + std::to_string(t));
      if (hostlayer_urlstream_Open(urlClass, url.c_str(), &reader) != RC_OK) return false;
      bool whole = hostlayer_urlstream_GetSize(reader) == kSlowBytes;
      hostlayer_urlstream_Close(reader);
      return whole;
    });
    if (!done) state.SkipWithError("a download failed");
  }
  hostlayer_urlstream_Uninitialize(urlClass);
}

// The same transfers, each thread on an easy handle of its own.
void ParallelBaseline(benchmark::State &state, int threads) {
  const hostlayer_test::HttpServer *server = SlowServer();
  if (server == nullptr) {
    state.SkipWithError("no server");
    return;
  }
  for (auto _ : state) {
    bool done = AllSucceed(threads, [&](int t) {
      CURL *curl = curl_easy_init();
      std::string url = server->Url("/slow" + std::to_string(t));
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Discard);
      bool whole = curl_easy_perform(curl) == CURLE_OK;
      curl_easy_cleanup(curl);
      return whole;
    });
    if (!done) state.SkipWithError("a transfer failed");
  }
}

}  // namespace

void RegisterUrlCases(const Sizes &sizes) {
  for (uint32_t count : {1000u, 100000u}) {
    Register(sizes, Name("url_miss", count, "layer"), MissLayer, count);
    Register(sizes, Name("url_miss", count, "baseline"), MissBaseline, count);
    Register(sizes, Name("url_hit", count, "layer"), HitLayer, count);
    Register(sizes, Name("url_hit", count, "baseline"), HitBaseline, count);
  }
  // One close of every content is an iteration; the refill between them
  // costs more than the closes, so each repetition is one iteration.
  auto lowest = [](const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); };
  auto highest = [](const std::vector<double> &v) { return *std::max_element(v.begin(), v.end()); };
  for (const char *side : {"layer", "baseline"}) {
    benchmark::RegisterBenchmark(Name("url_close", 100000, side).c_str(),
                                 side[0] == 'l' ? CloseLayer : CloseBaseline, 100000u)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1)
        ->Repetitions(sizes.repetitions)
        ->ComputeStatistics("min", lowest)
        ->ComputeStatistics("max", highest)
        ->ReportAggregatesOnly(true);
  }
  Register(sizes, Name("url_parallel", kParallel, "layer"), ParallelLayer, kParallel);
  Register(sizes, Name("url_parallel", kParallel, "baseline"), ParallelBaseline, kParallel);
}

}  // namespace hostlayer_bench
