// URL opens from many threads on one class: every byte right, one download
// of a URL however many threads ask for it at once, a failure shared by the
// opens that waited for it, and the cache's index against a model of the
// list.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hostlayer.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "support/warm_up.h"
#include "url/content_index.h"
#include "url/url_sweeps.h"

namespace {

using hostlayer_test::HttpServer;
using url_test::ReadAll;

class WarmUp : public testing::Environment {
 public:
  void SetUp() override { hostlayer_test::WarmUpProcess(); }
};
testing::Environment *const kWarmUp = testing::AddGlobalTestEnvironment(new WarmUp);

// Runs body(i) on count threads at once and joins them.
template <class Body>
void OnThreads(int count, Body body) {
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) threads.emplace_back(body, i);
  for (std::thread &thread : threads) thread.join();
}

// Waits (at most 30 s) until ready() holds; false when it never did.
template <class Ready>
bool Eventually(Ready ready) {
  for (int i = 0; i < 30000; ++i) {
    if (ready()) return true;
    usleep(1000);
  }
  return ready();
}

class UrlConcurrencyTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(hostlayer_urlstream_Initialize(nullptr, &urlClass_), RC_OK); }
  void TearDown() override { hostlayer_urlstream_Uninitialize(urlClass_); }

  UrlStreamClass *urlClass_ = nullptr;
};

// Distinct and shared URLs, each thread reading its bodies in its own chunk
// size; the cache ends empty whatever order the closes came in.
TEST_F(UrlConcurrencyTest, ThreadsReadEveryByteOfDistinctAndSharedUrls) {
  struct Case {
    const char *what;
    int threads;
    int rounds;
    bool shared;    // every thread also opens the one shared URL
    bool distinct;  // and a URL of its own
  };
  const Case cases[] = {
      {"distinct only", 8, 6, false, true},
      {"shared only", 8, 6, true, false},
      {"distinct and shared", 16, 4, true, true},
  };
  HttpServer server;
  const uint64_t sharedSize = (1u << 20) + 3;
  server.ServeGenerated("/shared", sharedSize);
  for (int i = 0; i < 16; ++i) server.ServeGenerated("/own" + std::to_string(i), 70000 + 4099 * i);
  ASSERT_TRUE(server.Start());
  for (const Case &test : cases) {
    SCOPED_TRACE(test.what);
    std::vector<int> wrong(test.threads, 0);
    OnThreads(test.threads, [&](int t) {
      const uint32_t chunk = 1000 + 997 * t;
      for (int round = 0; round < test.rounds; ++round) {
        std::vector<std::pair<std::string, uint64_t>> urls;
        if (test.shared) urls.emplace_back(server.Url("/shared"), sharedSize);
        if (test.distinct) {
          urls.emplace_back(server.Url("/own" + std::to_string(t)), 70000 + 4099 * t);
        }
        std::vector<UrlReader *> readers;
        for (const auto &url : urls) {
          UrlReader *reader = nullptr;
          if (hostlayer_urlstream_Open(urlClass_, url.first.c_str(), &reader) != RC_OK) {
            ++wrong[t];
            continue;
          }
          if (ReadAll(reader, chunk) != HttpServer::Pattern(url.second)) ++wrong[t];
          readers.push_back(reader);
        }
        for (UrlReader *reader : readers) hostlayer_urlstream_Close(reader);
      }
    });
    for (int t = 0; t < test.threads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
    EXPECT_EQ(urlClass_->cache->nodeCount, 0);
    EXPECT_EQ(urlClass_->cache->head, nullptr);
  }
}

// Eight threads open one URL and keep it open until all have it: the server
// sees one request, whether the others waited for the download (the
// response held until all seven wait) or found the content cached.
TEST_F(UrlConcurrencyTest, TheSameUrlFromEightThreadsReachesTheServerOnce) {
  for (bool held : {true, false}) {
    SCOPED_TRACE(held ? "seven wait for the download" : "as the threads come");
    UrlStreamClass *urlClass = nullptr;
    ASSERT_EQ(hostlayer_urlstream_Initialize(nullptr, &urlClass), RC_OK);
    HttpServer server;
    const uint64_t size = 300001;
    server.ServeGenerated("/one", size);
    if (held) server.HoldUntilGateOpens("/one");
    ASSERT_TRUE(server.Start());
    const std::string url = server.Url("/one");
    std::vector<UrlReader *> readers(8, nullptr);
    std::vector<ResultCode> results(8, RC_OK);
    std::thread opens([&] {
      OnThreads(8, [&](int t) {
        results[t] = hostlayer_urlstream_Open(urlClass, url.c_str(), &readers[t]);
      });
    });
    if (held) {
      hostlayer::ContentIndex *index = hostlayer::ContentIndexOf(urlClass);
      ASSERT_NE(index, nullptr);
      EXPECT_TRUE(Eventually([&] {
        return server.Requests("/one") == 1 && hostlayer::WaitersFor(index, url.c_str()) == 7;
      }));
      server.OpenGate();
    }
    opens.join();
    EXPECT_EQ(server.Requests("/one"), 1);
    ASSERT_EQ(urlClass->cache->nodeCount, 1);
    EXPECT_EQ(urlClass->cache->head->refCount, 8);
    for (int t = 0; t < 8; ++t) {
      ASSERT_EQ(results[t], RC_OK) << t;
      EXPECT_EQ(readers[t]->content, readers[0]->content) << t;
      EXPECT_EQ(ReadAll(readers[t]), HttpServer::Pattern(size)) << t;
    }
    for (UrlReader *reader : readers) hostlayer_urlstream_Close(reader);
    EXPECT_EQ(urlClass->cache->nodeCount, 0);
    hostlayer_urlstream_Uninitialize(urlClass);
  }
}

// The opens that waited get the downloader's code and no reader; nothing is
// cached, so a later open asks the server again.
TEST_F(UrlConcurrencyTest, AFailureIsSharedByTheOpensThatWaitedForIt) {
  struct Case {
    const char *what;
    const char *path;
    ResultCode expected;
  };
  const Case cases[] = {
      {"an HTTP error status", "/missing", RC_READ},
      {"a body cut short", "/cut", RC_SYSTEM},
      {"an empty body", "/empty", RC_OUT_OF_MEMORY},
  };
  HttpServer server;
  server.Serve("/missing", 404, "not here");
  server.ServeTruncated("/cut", 100000, 30000, HttpServer::Ending::kClose);
  server.Serve("/empty", 200, "");
  ASSERT_TRUE(server.Start());
  hostlayer::ContentIndex *index = hostlayer::ContentIndexOf(urlClass_);
  ASSERT_NE(index, nullptr);
  for (const Case &test : cases) {
    SCOPED_TRACE(test.what);
    const std::string url = server.Url(test.path);
    UrlReader *alone = nullptr;  // what one open alone gets
    ASSERT_EQ(hostlayer_urlstream_Open(urlClass_, url.c_str(), &alone), test.expected);
  }
  // A second server holds its responses until every waiter is there.
  HttpServer held;
  held.Serve("/missing", 404, "not here");
  held.ServeTruncated("/cut", 100000, 30000, HttpServer::Ending::kClose);
  held.Serve("/empty", 200, "");
  for (const Case &test : cases) held.HoldUntilGateOpens(test.path);
  ASSERT_TRUE(held.Start());
  std::vector<std::string> urls;
  for (const Case &test : cases) urls.push_back(held.Url(test.path));
  UrlReader *const untouched = reinterpret_cast<UrlReader *>(0x5a5a);
  std::vector<std::vector<UrlReader *>> readers(3, std::vector<UrlReader *>(8, untouched));
  std::vector<std::vector<ResultCode>> results(3, std::vector<ResultCode>(8, RC_OK));
  std::thread opens([&] {
    OnThreads(24, [&](int t) {
      int c = t % 3, i = t / 3;
      results[c][i] = hostlayer_urlstream_Open(urlClass_, urls[c].c_str(), &readers[c][i]);
    });
  });
  EXPECT_TRUE(Eventually([&] {
    for (int c = 0; c < 3; ++c) {
      if (held.Requests(cases[c].path) != 1 || hostlayer::WaitersFor(index, urls[c].c_str()) != 7) {
        return false;
      }
    }
    return true;
  }));
  held.OpenGate();
  opens.join();
  for (int c = 0; c < 3; ++c) {
    SCOPED_TRACE(cases[c].what);
    EXPECT_EQ(held.Requests(cases[c].path), 1);
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(results[c][i], cases[c].expected) << i;
      EXPECT_EQ(readers[c][i], untouched) << i;
    }
  }
  EXPECT_EQ(urlClass_->cache->nodeCount, 0);
  UrlReader *again = nullptr;
  EXPECT_EQ(hostlayer_urlstream_Open(urlClass_, urls[0].c_str(), &again), RC_READ);
  EXPECT_EQ(held.Requests("/missing"), 2);
}

// A class's settings hold on every handle its transfers run on: with a
// bound on the body, every thread's too-large body fails and every small
// one arrives whole.
TEST(UrlConcurrencySettingsTest, TheBoundHoldsForEveryThreadsTransfer) {
  HttpServer server;
  for (int i = 0; i < 8; ++i) {
    server.ServeGenerated("/small" + std::to_string(i), 900 + i);
    server.ServeGenerated("/large" + std::to_string(i), 5000 + i);
  }
  ASSERT_TRUE(server.Start());
  setenv("HOSTLAYER_URL_MAX_BYTES", "1000", 1);
  UrlStreamClass *urlClass = nullptr;
  ResultCode made = hostlayer_urlstream_Initialize(nullptr, &urlClass);
  unsetenv("HOSTLAYER_URL_MAX_BYTES");
  ASSERT_EQ(made, RC_OK);
  std::vector<int> wrong(8, 0);
  OnThreads(8, [&](int t) {
    for (int round = 0; round < 4; ++round) {
      UrlReader *reader = nullptr;
      std::string small = server.Url("/small" + std::to_string(t));
      if (hostlayer_urlstream_Open(urlClass, small.c_str(), &reader) != RC_OK ||
          ReadAll(reader) != HttpServer::Pattern(900 + t)) {
        ++wrong[t];
      }
      hostlayer_urlstream_Close(reader);
      std::string large = server.Url("/large" + std::to_string(t));
      if (hostlayer_urlstream_Open(urlClass, large.c_str(), &reader) != RC_SYSTEM) ++wrong[t];
    }
  });
  for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
  hostlayer_urlstream_Uninitialize(urlClass);
}

// The cache against a model of its list (newest first, with each node's
// readers) through random opens and closes of many file:// URLs: what the
// index finds and removes is what a walk of the list would.
TEST_F(UrlConcurrencyTest, TheIndexAgreesWithAModelOfTheList) {
  hostlayer_test::TempDir dir;
  const int kUrls = 300;
  std::vector<std::string> urls, bodies;
  for (int i = 0; i < kUrls; ++i) {
    bodies.push_back("body " + std::to_string(i * 7919));
    urls.push_back("file://" + dir.Write("f" + std::to_string(i), bodies.back()));
  }
  std::vector<std::pair<int, int32_t>> model;  // url, readers; newest first
  std::vector<std::pair<int, UrlReader *>> open;
  std::mt19937 random(29);
  for (int step = 0; step < 4000; ++step) {
    bool opening = open.empty() || random() % 100 < 55;
    if (opening) {
      int u = static_cast<int>(random() % kUrls);
      UrlReader *reader = nullptr;
      ASSERT_EQ(hostlayer_urlstream_Open(urlClass_, urls[u].c_str(), &reader), RC_OK) << step;
      ASSERT_EQ(ReadAll(reader), bodies[u]) << step;
      open.emplace_back(u, reader);
      auto held = model.begin();
      while (held != model.end() && held->first != u) ++held;
      if (held != model.end()) {
        ++held->second;
      } else {
        model.insert(model.begin(), {u, 1});
      }
    } else {
      size_t which = random() % open.size();
      int u = open[which].first;
      hostlayer_urlstream_Close(open[which].second);
      open.erase(open.begin() + static_cast<long>(which));
      auto held = model.begin();
      while (held->first != u) ++held;
      if (--held->second == 0) model.erase(held);
    }
    std::vector<std::pair<int, int32_t>> listed;
    for (const UrlCacheNode *node = urlClass_->cache->head; node != nullptr; node = node->next) {
      int u = -1;
      for (int i = 0; i < kUrls; ++i) {
        if (urls[i] == node->url) u = i;
      }
      listed.emplace_back(u, node->refCount);
    }
    ASSERT_EQ(listed, model) << step;
    ASSERT_EQ(urlClass_->cache->nodeCount, static_cast<int32_t>(model.size())) << step;
  }
  for (const auto &reader : open) hostlayer_urlstream_Close(reader.second);
  EXPECT_EQ(urlClass_->cache->head, nullptr);
}

}  // namespace
