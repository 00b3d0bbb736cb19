// The URL stream class: creation, teardown and the reference drops of the
// content cache, on caches filled by hand so that no transfer is involved.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "hostlayer.h"
#include "support/alloc_control.h"
#include "url/url_class.h"
#include "url/url_sweeps.h"

namespace {

using hostlayer_test::LiveBlocks;
using Listing = std::vector<std::pair<std::string, int32_t>>;

char *CopyString(void *heap, const char *text) {
  size_t length = strlen(text) + 1;
  auto *copy = static_cast<char *>(hostlayer_heap_Malloc(heap, static_cast<uint32_t>(length)));
  memcpy(copy, text, length);
  return copy;
}

// Pushes a node at the head as a download would, with its own content.
void PushNode(UrlStreamClass *urlClass, const char *url, int32_t refCount) {
  void *heap = urlClass->heap;
  auto *content = static_cast<DataBuffer *>(hostlayer_heap_Calloc(heap, 1, sizeof(DataBuffer)));
  content->bytes = reinterpret_cast<unsigned char *>(CopyString(heap, url));
  content->size = static_cast<uint32_t>(strlen(url));
  content->url = CopyString(heap, url);
  content->heap = heap;
  auto *node = static_cast<UrlCacheNode *>(hostlayer_heap_Malloc(heap, sizeof(UrlCacheNode)));
  node->url = CopyString(heap, url);
  node->content = content;
  node->refCount = refCount;
  node->next = urlClass->cache->head;
  urlClass->cache->head = node;
  ++urlClass->cache->nodeCount;
}

// The cache list in order, newest first, with each node's count. Each node's
// content must still be the one that was pushed under its url.
Listing List(const UrlContentCache *cache) {
  Listing listing;
  for (const UrlCacheNode *node = cache->head; node != nullptr; node = node->next) {
    EXPECT_STREQ(node->content->url, node->url);
    listing.emplace_back(node->url, node->refCount);
  }
  return listing;
}

TEST(UrlClassTest, InitializeMakesAnEmptyCacheWithAnOpenLockAndHandle) {
  UrlStreamClass *urlClass = nullptr;
  ASSERT_EQ(hostlayer_urlstream_Initialize(nullptr, &urlClass), RC_OK);
  ASSERT_NE(urlClass, nullptr);
  EXPECT_EQ(urlClass->heap, nullptr);
  EXPECT_NE(urlClass->curlHandle, nullptr);
  UrlContentCache *cache = urlClass->cache;
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(cache->owner, urlClass);
  EXPECT_EQ(cache->head, nullptr);
  EXPECT_EQ(cache->nodeCount, 0);
  EXPECT_EQ(cache->lock, LOCK_DUMMY_HANDLE);
  hostlayer_urlstream_Uninitialize(urlClass);
  hostlayer_urlstream_Uninitialize(nullptr);
}

TEST(UrlClassTest, InitializeWithoutOutParameterAllocatesNothing) {
  long before = LiveBlocks();
  EXPECT_EQ(hostlayer_urlstream_Initialize(nullptr, nullptr), RC_NULL_HANDLE);
  EXPECT_EQ(LiveBlocks(), before);
}

// Each case starts from the list a (1), b (2), c (1), newest first, and
// drops the references in order.
TEST(UrlClassTest, ContentRemoveDropsOneReferenceOfTheExactUrl) {
  const std::string a = "http://h/a", b = "http://h/b", c = "http://h/c";
  struct Case {
    const char *what;
    std::vector<std::string> drops;
    Listing expected;
  };
  const Case cases[] = {
      {"url not cached", {"http://h/d"}, {{a, 1}, {b, 2}, {c, 1}}},
      {"differs in case only", {"http://h/B", "HTTP://h/a"}, {{a, 1}, {b, 2}, {c, 1}}},
      {"a prefix of a cached url", {"http://h/"}, {{a, 1}, {b, 2}, {c, 1}}},
      {"shared node keeps one reader", {b}, {{a, 1}, {b, 1}, {c, 1}}},
      {"shared node released at the last drop", {b, b}, {{a, 1}, {c, 1}}},
      {"a drop past the release changes nothing", {b, b, b}, {{a, 1}, {c, 1}}},
      {"head", {a}, {{b, 2}, {c, 1}}},
      {"tail", {c}, {{a, 1}, {b, 2}}},
      {"all", {c, b, a, b}, {}},
  };
  for (const Case &test : cases) {
    SCOPED_TRACE(test.what);
    long before = LiveBlocks();
    UrlStreamClass *urlClass = nullptr;
    ASSERT_EQ(hostlayer_urlstream_Initialize(nullptr, &urlClass), RC_OK);
    PushNode(urlClass, c.c_str(), 1);
    PushNode(urlClass, b.c_str(), 2);
    PushNode(urlClass, a.c_str(), 1);
    for (const std::string &url : test.drops) hostlayer::UrlContentRemove(urlClass->cache, url.c_str());
    EXPECT_EQ(List(urlClass->cache), test.expected);
    EXPECT_EQ(urlClass->cache->nodeCount, static_cast<int32_t>(test.expected.size()));
    hostlayer_urlstream_Uninitialize(urlClass);
    EXPECT_EQ(LiveBlocks(), before);
  }
}

// Readers still counted on the nodes do not keep them: the teardown drops
// every reference and releases every node with its content.
TEST(UrlClassTest, TeardownReleasesNodesWhateverTheirCounts) {
  long before = LiveBlocks();
  UrlStreamClass *urlClass = nullptr;
  ASSERT_EQ(hostlayer_urlstream_Initialize(nullptr, &urlClass), RC_OK);
  PushNode(urlClass, "http://h/one", 1);
  PushNode(urlClass, "http://h/three", 3);
  PushNode(urlClass, "http://h/two", 2);
  PushNode(urlClass, "http://h/last", 1);
  hostlayer_urlstream_Uninitialize(urlClass);
  EXPECT_EQ(LiveBlocks(), before);
}

TEST(UrlClassTest, DataBufferFreeReleasesEveryPartAndIgnoresNull) {
  long before = LiveBlocks();
  UrlStreamClass *urlClass = nullptr;
  ASSERT_EQ(hostlayer_urlstream_Initialize(nullptr, &urlClass), RC_OK);
  hostlayer::DataBufferFree(urlClass, nullptr);
  // Any part may still be missing on the failure paths of a download.
  for (int parts = 0; parts < 4; ++parts) {
    auto *content = static_cast<DataBuffer *>(hostlayer_heap_Calloc(nullptr, 1, sizeof(DataBuffer)));
    if (parts & 1) content->bytes = static_cast<unsigned char *>(hostlayer_heap_Malloc(nullptr, 8));
    if (parts & 2) content->url = CopyString(nullptr, "http://h/x");
    hostlayer::DataBufferFree(urlClass, content);
  }
  hostlayer_urlstream_Uninitialize(urlClass);
  EXPECT_EQ(LiveBlocks(), before);
}

// Allocation 1 is the class, 2 the cache; then come the transfer handle,
// whose failure is a system failure, and the block of its limits and the
// copies of its options (the User-Agent), which are out of memory.
TEST(UrlClassTest, InitializeReleasesAllWhenAnAllocationFails) {
  REQUIRE_ALLOCATION_CONTROL();
  const std::vector<ResultCode> failures = url_test::SweepInitialize().failures;
  ASSERT_GE(failures.size(), 4u);
  EXPECT_EQ(failures[0], RC_OUT_OF_MEMORY);
  EXPECT_EQ(failures[1], RC_OUT_OF_MEMORY);
  size_t i = 2;
  while (i < failures.size() && failures[i] == RC_SYSTEM) ++i;
  EXPECT_GT(i, 2u);
  EXPECT_LT(i, failures.size());
  for (; i < failures.size(); ++i) EXPECT_EQ(failures[i], RC_OUT_OF_MEMORY) << i;
}

}  // namespace
