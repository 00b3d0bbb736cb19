// URL readers against a real HTTP server on 127.0.0.1: downloads, sharing
// of cached contents, failures that leave no trace, and reading and seeking
// in memory.
#include <gtest/gtest.h>
#include <malloc.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "hostlayer.h"
#include "support/alloc_control.h"
#include "support/http_server.h"
#include "support/warm_up.h"
#include "url/url_reader.h"
#include "url/url_sweeps.h"

namespace {

using hostlayer_test::HttpServer;
using hostlayer_test::LiveBlocks;

// A marker for out-parameters that must stay unwritten. It is not null, so a call that stores null
// on failure is told apart from one that stores nothing. It is compared but must not be
// dereferenced.
UrlReader *const kUntouched = reinterpret_cast<UrlReader *>(0x5a5a);

// The lasting allocations of a process's first transfer (time-zone data) and
// first thread come before any test that counts live blocks.
class WarmUp : public testing::Environment {
 public:
  void SetUp() override { hostlayer_test::WarmUpProcess(); }
};
// Registered during static initialization, so it is in place before the tests are run. GoogleTest
// takes ownership of the object and deletes it.
testing::Environment *const kWarmUp = testing::AddGlobalTestEnvironment(new WarmUp);

using url_test::ReadAll;

// The most address space the process has held, in KiB (VmPeak).
long PeakVirtualKib() {
  FILE *status = fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (kib < 0 && fgets(line, sizeof line, status) != nullptr) {
    // Lines other than VmPeak fail to match and leave kib at -1, which keeps the loop going. If no
    // line matches, the caller gets -1.
    if (sscanf(line, "VmPeak: %ld kB", &kib) != 1) kib = -1;
  }
  fclose(status);
  return kib;
}

class UrlReaderTest : public testing::Test {
 protected:
  // Each test gets its own server and class, so request counts and the cache start from zero. In
  // the ServeTruncated routes the first number is the length announced and the second the bytes
  // sent: /cut and /reset fall short of it, while /over sends more.
  void SetUp() override {
    server_.Serve("/a", 200, "alpha body");
    server_.Serve("/ten", 200, "0123456789");
    server_.Serve("/Case", 200, "upper");
    server_.Serve("/case", 200, "lower");
    server_.Serve("/399", 399, "three nine nine");
    server_.Serve("/302", 302, "moved body", "Location: /a\r\n");
    server_.Serve("/400", 400, "bad request");
    server_.Serve("/500", 500, "server error");
    server_.Serve("/empty", 200, "");
    server_.ServeTruncated("/cut", 100000, 40000, HttpServer::Ending::kClose);
    server_.ServeTruncated("/reset", 100000, 40000, HttpServer::Ending::kReset);
    server_.ServeGenerated("/big", (5u << 20) + 7);
    server_.ServeGenerated("/k1000", 1000);
    server_.ServeWithoutLength("/unsized", (5u << 20) + 7);
    server_.ServeTruncated("/over", 1000, 300000, HttpServer::Ending::kClose);
    server_.ServeTruncated("/liar", 3ull << 30, 40000, HttpServer::Ending::kClose);
    ASSERT_TRUE(server_.Start());
    ASSERT_EQ(hostlayer_urlstream_Initialize(nullptr, &urlClass_), RC_OK);
  }
  // Also runs when SetUp or the test stopped early. urlClass_ may then still be null, which
  // Uninitialize accepts.
  void TearDown() override { hostlayer_urlstream_Uninitialize(urlClass_); }

  // A failed open is recorded without ending the test and yields null, so callers check the
  // pointer before they look inside the reader.
  UrlReader *Open(const std::string &url) {
    UrlReader *reader = nullptr;
    EXPECT_EQ(hostlayer_urlstream_Open(urlClass_, url.c_str(), &reader), RC_OK) << url;
    return reader;
  }
  UrlContentCache *cache() const { return urlClass_->cache; }

  HttpServer server_;
  UrlStreamClass *urlClass_ = nullptr;
};

TEST_F(UrlReaderTest, ReadersOfOneUrlShareOneDownloadWithTheirOwnPositions) {
  const std::string url = server_.Url("/a");
  UrlReader *first = Open(url);
  UrlReader *second = Open(url);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // The second open was answered from the cache: one request, one content, and a node that counts
  // both readers.
  EXPECT_EQ(server_.Requests("/a"), 1);
  EXPECT_EQ(first->content, second->content);
  ASSERT_EQ(cache()->nodeCount, 1);
  EXPECT_EQ(cache()->head->refCount, 2);
  EXPECT_STREQ(UrlVStreamGetName(second), url.c_str());

  // The zeroed sixth byte terminates the five that are read, so they compare as a C string. The
  // second read overwrites just three of them, which is why that comparison is given a length.
  char bytes[6] = {};
  EXPECT_EQ(hostlayer_urlstream_Read(bytes, 1, 5, first), 5u);
  EXPECT_STREQ(bytes, "alpha");
  EXPECT_EQ(hostlayer_urlstream_Read(bytes, 1, 3, second), 3u);
  EXPECT_EQ(std::string(bytes, 3), "alp");

  // Closing one reader keeps the content for the other.
  hostlayer_urlstream_Close(first);
  ASSERT_EQ(cache()->nodeCount, 1);
  EXPECT_EQ(cache()->head->refCount, 1);
  // The second reader had read 3 of the 10 bytes, so 7 remain, whatever the first reader consumed
  // before it was closed.
  EXPECT_EQ(ReadAll(second, 4), "ha body");

  // The last close releases it, so the next open downloads again.
  hostlayer_urlstream_Close(second);
  EXPECT_EQ(cache()->nodeCount, 0);
  EXPECT_EQ(cache()->head, nullptr);
  UrlReader *third = Open(url);
  EXPECT_EQ(server_.Requests("/a"), 2);
  EXPECT_EQ(ReadAll(third, 64), "alpha body");
  hostlayer_urlstream_Close(third);
}

TEST_F(UrlReaderTest, UrlsThatDifferInCaseAreCachedApart) {
  UrlReader *upper = Open(server_.Url("/Case"));
  UrlReader *lower = Open(server_.Url("/case"));
  ASSERT_NE(upper, nullptr);
  ASSERT_NE(lower, nullptr);
  EXPECT_EQ(server_.Requests("/Case"), 1);
  EXPECT_EQ(server_.Requests("/case"), 1);
  EXPECT_EQ(cache()->nodeCount, 2);
  EXPECT_EQ(ReadAll(upper, 64), "upper");
  EXPECT_EQ(ReadAll(lower, 64), "lower");
  // Newest first.
  EXPECT_STREQ(cache()->head->url, server_.Url("/case").c_str());
  hostlayer_urlstream_Close(upper);
  hostlayer_urlstream_Close(lower);
}

// Every failure leaves the cache as it was and the out-parameter unwritten;
// the next open of the same URL tries again.
TEST_F(UrlReaderTest, ResponseAndTransferOutcomes) {
  hostlayer_test::RefusedPort refused;
  struct Case {
    std::string url;
    const char *route;  // counted path, or null
    ResultCode result;
    std::string body;
  };
  // The status limit lies between 399, whose body is content, and 400, which gives RC_READ. A
  // transfer that breaks off or cannot start gives RC_SYSTEM. A successful response with an empty
  // body is a failure as well, reported as RC_OUT_OF_MEMORY.
  const Case cases[] = {
      {server_.Url("/a"), "/a", RC_OK, "alpha body"},
      {server_.Url("/399"), "/399", RC_OK, "three nine nine"},
      // Redirects are not followed: the 3xx body is the content.
      {server_.Url("/302"), "/302", RC_OK, "moved body"},
      {server_.Url("/400"), "/400", RC_READ, ""},
      {server_.Url("/500"), "/500", RC_READ, ""},
      {server_.Url("/missing"), nullptr, RC_READ, ""},
      {server_.Url("/empty"), "/empty", RC_OUT_OF_MEMORY, ""},
      {server_.Url("/cut"), "/cut", RC_SYSTEM, ""},
      {server_.Url("/reset"), "/reset", RC_SYSTEM, ""},
      {refused.Url("/a"), nullptr, RC_SYSTEM, ""},
      {"nosuchscheme://127.0.0.1/a", nullptr, RC_SYSTEM, ""},
      {"file:///nonexistent/hostlayer/page", nullptr, RC_SYSTEM, ""},
  };
  for (const Case &test : cases) {
    SCOPED_TRACE(test.url);
    // The second attempt must reach the server again: a failure is not remembered, and a
    // successful content was released by the close. The route's request count therefore equals the
    // attempt number.
    for (int attempt = 1; attempt <= 2; ++attempt) {
      UrlReader *reader = kUntouched;
      ASSERT_EQ(hostlayer_urlstream_Open(urlClass_, test.url.c_str(), &reader), test.result);
      if (test.route != nullptr) EXPECT_EQ(server_.Requests(test.route), attempt);
      if (test.result == RC_OK) {
        EXPECT_EQ(ReadAll(reader, 64), test.body);
        EXPECT_EQ(cache()->nodeCount, 1);
        hostlayer_urlstream_Close(reader);
      } else {
        EXPECT_EQ(reader, kUntouched);
        EXPECT_EQ(cache()->nodeCount, 0);
        EXPECT_EQ(cache()->head, nullptr);
      }
    }
  }
  // Both requests come from the two attempts of the case for /a itself. Following the redirect in
  // the two /302 attempts would have raised the count to 4.
  EXPECT_EQ(server_.Requests("/a"), 2) << "the redirect was followed";
}

TEST_F(UrlReaderTest, FileUrlWithoutResponseCodeSucceeds) {
  hostlayer_test::TempDir dir;
  // The explicit length keeps the zero byte: 5 + 1 + 5 = 11. Code that treated the content as a C
  // string would stop after "local".
  const std::string bytes("local\0bytes", 11);
  const std::string url = "file://" + dir.Write("page.bin", bytes);
  UrlReader *reader = Open(url);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(hostlayer_urlstream_GetSize(reader), bytes.size());
  EXPECT_EQ(ReadAll(reader, 3), bytes);
  EXPECT_STREQ(UrlVStreamGetName(reader), url.c_str());
  hostlayer_urlstream_Close(reader);
}

TEST_F(UrlReaderTest, LargeBodyReadsBackByteExact) {
  const uint64_t size = (5u << 20) + 7;
  UrlReader *reader = Open(server_.Url("/big"));
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(hostlayer_urlstream_GetSize(reader), size);
  // An odd chunk size, so reads straddle every block boundary of the transfer.
  std::string bytes = ReadAll(reader, 4099);
  ASSERT_EQ(bytes.size(), size);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies of 5 MiB. At 4099
  // bytes a read, the 5242887 bytes take 1279 full reads and a last one of 266.
  EXPECT_TRUE(bytes == HttpServer::Pattern(size));
  hostlayer_urlstream_Close(reader);
}

// The length a response announces decides only the room reserved ahead:
// the content is what arrives, and its block holds no more than that once
// the transfer ends. A response announcing gigabytes makes the layer hold
// no more than a few megabytes before the bytes come.
TEST_F(UrlReaderTest, AnnouncedLengthsThatAreMissingOrWrong) {
  struct Case {
    const char *path;
    ResultCode result;
    uint32_t size;
  };
  const Case cases[] = {
      {"/big", RC_OK, (5u << 20) + 7},       // announced truly
      {"/unsized", RC_OK, (5u << 20) + 7},   // none: the connection's end ends the body
      {"/over", RC_OK, 1000},                // fewer announced than sent: libcurl stops there
      {"/liar", RC_SYSTEM, 0},               // 3 GiB announced, 40000 bytes sent
  };
  // 256 << 10 KiB is 256 MiB. Reserving the 3 GiB that /liar announces would add 3145728 KiB, far
  // beyond this limit, even if the memory were never touched, because VmPeak counts address space.
  const long kPeakRiseKib = 256 << 10;
  for (const Case &test : cases) {
    SCOPED_TRACE(test.path);
    long peakBefore = PeakVirtualKib();
    // Rejects the -1 of a failed reading, which would make the difference below meaningless.
    ASSERT_GT(peakBefore, 0);
    UrlReader *reader = kUntouched;
    ASSERT_EQ(hostlayer_urlstream_Open(urlClass_, server_.Url(test.path).c_str(), &reader),
              test.result);
    // The peak cannot fall, so a fresh starting value for each case leaves out what earlier cases
    // had already reached.
    EXPECT_LT(PeakVirtualKib() - peakBefore, kPeakRiseKib);
    if (test.result != RC_OK) {
      EXPECT_EQ(reader, kUntouched);
      EXPECT_EQ(cache()->nodeCount, 0);
      continue;
    }
    EXPECT_EQ(hostlayer_urlstream_GetSize(reader), test.size);
    // The allocator may round a block up, so the limit leaves a page and a little more. For /over
    // that allows less than 5160 bytes for a content of 1000, although 300000 were sent.
    EXPECT_LT(malloc_usable_size(reader->content->bytes), test.size + 4096 + 64);
    EXPECT_TRUE(ReadAll(reader, 65536) == HttpServer::Pattern(test.size));
    hostlayer_urlstream_Close(reader);
  }
}

TEST_F(UrlReaderTest, ReadCountsBytesUpToTheEnd) {
  struct Case {
    uint32_t from;
    uint32_t itemSize;
    uint32_t itemCount;
    std::string expected;
    uint32_t position;
  };
  // The result is a number of bytes, not of items: 3 items of 4 bytes ask for 12 and yield the 10
  // there are. A read that yields nothing leaves the position alone, even at 25, beyond the end.
  const Case cases[] = {
      {0, 4, 3, "0123456789", 10},  // a partial last item still counts
      {7, 1, 2, "78", 9},
      {3, 2, 2, "3456", 7},
      {0, 5, 0, "", 0},
      {10, 1, 1, "", 10},
      {25, 1, 1, "", 25},  // past the end
      {0, 0x10000, 0x10000, "", 0},  // the 32-bit product wraps to 0
  };
  UrlReader *reader = Open(server_.Url("/ten"));
  ASSERT_NE(reader, nullptr);
  for (const Case &test : cases) {
    SCOPED_TRACE(testing::Message() << test.from << " " << test.itemSize << "x" << test.itemCount);
    ASSERT_EQ(hostlayer_urlstream_Seek(reader, test.from, 0, 1), RC_OK);
    // Large enough for every case: the biggest effective request is 12 bytes, since the wrapped
    // product asks for 0.
    char buffer[32] = {};
    uint32_t got = hostlayer_urlstream_Read(buffer, test.itemSize, test.itemCount, reader);
    EXPECT_EQ(std::string(buffer, got), test.expected);
    EXPECT_EQ(reader->position, test.position);
    EXPECT_EQ(hostlayer_urlstream_GetSize(reader), 10u);
  }
  // The last case left the position at 0 with all ten bytes ahead, so this 0 is due to the null
  // buffer and not to the end of the content.
  EXPECT_EQ(hostlayer_urlstream_Read(nullptr, 1, 1, reader), 0u);
  hostlayer_urlstream_Close(reader);
}

TEST_F(UrlReaderTest, SeekTable) {
  struct Case {
    uint32_t offset;
    uint32_t origin;
    int32_t direction;
    ResultCode result;
    uint32_t position;  // from 4, of a content of 10 bytes
  };
  // Origin 0 is the start, 1 the current position and 2 the end; direction 1 adds the offset and
  // -1 subtracts it. From 4, going back 4 reaches 0, while going back 5 would pass the start, so
  // it gives RC_SEEK and stays at 4. In the last two rows the sums, 4 + UINT32_MAX and 10 +
  // UINT32_MAX - 5, exceed 32 bits and stop at UINT32_MAX.
  const Case cases[] = {
      {3, 0, 1, RC_OK, 3},
      {25, 0, 1, RC_OK, 25},
      {0, 0, -1, RC_OK, 0},
      {1, 0, -1, RC_SEEK, 4},
      {3, 1, 1, RC_OK, 7},
      {4, 1, -1, RC_OK, 0},
      {5, 1, -1, RC_SEEK, 4},
      {0, 2, 1, RC_OK, 10},
      {5, 2, 1, RC_OK, 15},
      {10, 2, -1, RC_OK, 0},
      {3, 2, -1, RC_OK, 7},
      {11, 2, -1, RC_SEEK, 4},
      {1, 1, 0, RC_INVALID_ARG, 4},
      {1, 1, 2, RC_INVALID_ARG, 4},
      {1, 0, -2, RC_INVALID_ARG, 4},
      {0, 3, 1, RC_INVALID_ARG, 4},
      {0, 3, -1, RC_INVALID_ARG, 4},
      {0, UINT32_MAX, 1, RC_INVALID_ARG, 4},
      // A forward seek never wraps round to a place before its base.
      {UINT32_MAX, 1, 1, RC_OK, UINT32_MAX},
      {UINT32_MAX - 5, 2, 1, RC_OK, UINT32_MAX},
  };
  UrlReader *reader = Open(server_.Url("/ten"));
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(hostlayer_urlstream_Error(reader), RC_OK);
  for (const Case &test : cases) {
    SCOPED_TRACE(testing::Message() << test.offset << " " << test.origin << " " << test.direction);
    // Puts the position back to 4, on which the rows with origin 1 depend. Being a successful
    // seek, it also replaces the error recorded by the row before.
    ASSERT_EQ(hostlayer_urlstream_Seek(reader, 4, 0, 1), RC_OK);
    EXPECT_EQ(hostlayer_urlstream_Seek(reader, test.offset, test.origin, test.direction), test.result);
    EXPECT_EQ(reader->position, test.position);
    EXPECT_EQ(hostlayer_urlstream_Error(reader), test.result);
    // Reads neither clear nor set the recorded result.
    char byte = 0;
    uint32_t got = hostlayer_urlstream_Read(&byte, 1, 1, reader);
    // Each byte of the content is the digit of its own position, so the byte read proves where the
    // seek landed. From 10 on there is nothing to read.
    if (test.position < 10) {
      EXPECT_EQ(got, 1u);
      EXPECT_EQ(byte, static_cast<char>('0' + test.position));
    } else {
      EXPECT_EQ(got, 0u);
    }
    EXPECT_EQ(hostlayer_urlstream_Error(reader), test.result);
    EXPECT_EQ(hostlayer_urlstream_GetSize(reader), 10u);
  }
  hostlayer_urlstream_Close(reader);
}

TEST_F(UrlReaderTest, ReadersWithoutBytes) {
  DataBuffer noBytes = {nullptr, 0, const_cast<char *>("http://h/x"), nullptr};
  // The recorded error starts as RC_INVALID_ARG, which differs from both the RC_SEEK returned by
  // the seek and the RC_SYSTEM returned by Error. Either of those appearing in the field would
  // show that a call had written it. These readers live on the stack and have no cache node, so
  // they are not closed.
  UrlReader withoutBytes = {urlClass_, &noBytes, 0, RC_INVALID_ARG};
  UrlReader withoutContent = {urlClass_, nullptr, 0, RC_INVALID_ARG};
  UrlReader *const readers[] = {nullptr, &withoutContent, &withoutBytes};
  for (UrlReader *reader : readers) {
    char buffer[4];
    EXPECT_EQ(hostlayer_urlstream_Read(buffer, 1, 4, reader), 0u);
    EXPECT_EQ(hostlayer_urlstream_GetSize(reader), 0u);
    EXPECT_EQ(hostlayer_urlstream_Seek(reader, 0, 0, 1), RC_SEEK);
    EXPECT_EQ(hostlayer_urlstream_Error(reader), RC_SYSTEM);
    if (reader != nullptr) EXPECT_EQ(reader->lastError, RC_INVALID_ARG) << "a seek was recorded";
  }
  EXPECT_EQ(UrlVStreamGetName(nullptr), nullptr);
  EXPECT_EQ(UrlVStreamGetName(&withoutContent), nullptr);
  // The name comes from the content's url, so a reader without bytes still has one.
  EXPECT_STREQ(UrlVStreamGetName(&withoutBytes), "http://h/x");
  hostlayer_urlstream_Close(nullptr);
}

TEST_F(UrlReaderTest, OpenArguments) {
  long before = LiveBlocks();
  UrlReader *reader = kUntouched;
  EXPECT_EQ(hostlayer_urlstream_Open(nullptr, server_.Url("/a").c_str(), &reader), RC_NULL_HANDLE);
  EXPECT_EQ(hostlayer_urlstream_Open(urlClass_, nullptr, &reader), RC_INVALID_ARG);
  EXPECT_EQ(reader, kUntouched);
  EXPECT_EQ(LiveBlocks(), before);
  // Both calls were refused before any transfer began.
  EXPECT_EQ(server_.TotalRequests(), 0);
}

TEST(UrlIsUrlTest, RecognisesTheFourSchemes) {
  struct Case {
    const char *name;
    int32_t result;
    int32_t kind;
  };
  const Case cases[] = {
      {"http://host/a", 1, URL_SCHEME_NETWORK},
      {"ftp://host/a", 1, URL_SCHEME_NETWORK},
      {"https://host/a", 1, URL_SCHEME_NETWORK},
      {"file:///tmp/a", 1, URL_SCHEME_FILE},
      {"http://", 1, URL_SCHEME_NETWORK},
      {"HTTP://host/a", 0, 0},
      {"File:///tmp/a", 0, 0},
      {"http:/host", 0, 0},
      {"https:/", 0, 0},
      {" http://host", 0, 0},
      {"voice/en/base", 0, 0},
      {"", 0, 0},
      {nullptr, 0, 0},
  };
  for (const Case &test : cases) {
    SCOPED_TRACE(test.name != nullptr ? test.name : "(null)");
    // A filler that no case expects, so the 0 for a name that is no URL must have been written by
    // the call. The out-parameter may also be null.
    int32_t kind = 7;
    EXPECT_EQ(UrlIsUrl(test.name, &kind), test.result);
    EXPECT_EQ(kind, test.kind);
    EXPECT_EQ(UrlIsUrl(test.name, nullptr), test.result);
  }
}

TEST(UrlWriteCallbackTest, AppendsBlocksAndRefusesWhatCannotBeHeld) {
  DataBuffer content = {nullptr, 0, nullptr, nullptr};
  char ab[] = "ab", cde[] = "cde";
  // The callback returns the bytes it took, the product of its two counts. libcurl ends a transfer
  // with an error when that differs from what it delivered, so returning 0 for a block with bytes
  // is how a refusal is signalled.
  EXPECT_EQ(hostlayer::write_callback(ab, 1, 2, &content), 2u);
  EXPECT_EQ(hostlayer::write_callback(cde, 3, 1, &content), 3u);
  EXPECT_EQ(hostlayer::write_callback(cde, 0, 1, &content), 0u);
  ASSERT_EQ(content.size, 5u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(content.bytes), 5), "abcde");

  // Blocks that would carry the 32-bit size past UINT32_MAX, one of them
  // with a product that wraps in size_t, leave the content as it was.
  unsigned char *const bytes = content.bytes;
  struct Case {
    uint32_t size;
    size_t itemSize;
    size_t itemCount;
  };
  // The first row is one byte too many: UINT32_MAX - 2 + 3 is UINT32_MAX + 1. In the third the
  // product wraps to 0 and would look like an empty block. In the last, 5 + SIZE_MAX wraps to 4,
  // so a check on the sum alone would miss it.
  const Case cases[] = {
      {UINT32_MAX - 2, 1, 3},
      {UINT32_MAX, 1, 1},
      {5, SIZE_MAX / 2 + 1, 2},
      {5, 1, SIZE_MAX},
  };
  for (const Case &test : cases) {
    SCOPED_TRACE(testing::Message() << test.size << " + " << test.itemSize << "x" << test.itemCount);
    // Just the recorded size is changed; the block still holds 5 bytes. The refusal has to come
    // before any copying or growing that relies on that size.
    content.size = test.size;
    EXPECT_EQ(hostlayer::write_callback(cde, test.itemSize, test.itemCount, &content), 0u);
    EXPECT_EQ(content.size, test.size);
    EXPECT_EQ(content.bytes, bytes);
  }
  // The true size is restored, because the next call appends to the real block.
  content.size = 5;

  if (hostlayer_test::AllocationControlAvailable()) {
    // The very next allocation fails, so the growth from 5 to 8 bytes cannot be had. The old block
    // must survive that with its size unchanged.
    hostlayer_test::ArmAllocationFailure(1);
    size_t taken = hostlayer::write_callback(cde, 1, 3, &content);
    hostlayer_test::DisarmAllocationFailure();
    EXPECT_EQ(taken, 0u);
    EXPECT_EQ(content.size, 5u);
    EXPECT_EQ(content.bytes, bytes);
  }
  hostlayer_heap_Free(nullptr, content.bytes);
}

// Open on a miss: allocation 1 is the reader, 2 the content; libcurl's own
// failures are system failures; the last three are the content's URL copy,
// the node and its key.
TEST_F(UrlReaderTest, OpenReleasesAllWhenAnAllocationFails) {
  REQUIRE_ALLOCATION_CONTROL();
  const std::string url = server_.Url("/k1000");
  const std::string body = HttpServer::Pattern(1000);
  // The fixture's class goes before the sweep, and the pointer is cleared so that TearDown does
  // not release it a second time.
  hostlayer_urlstream_Uninitialize(urlClass_);
  urlClass_ = nullptr;
  const std::vector<ResultCode> failures = url_test::SweepOpen(url, body).failures;
  // Two results at the front, at least one from libcurl and three at the back: with 6 or more, the
  // ranges checked below do not overlap. Index i belongs to allocation i + 1.
  ASSERT_GE(failures.size(), 6u);
  EXPECT_EQ(failures[0], RC_OUT_OF_MEMORY);
  EXPECT_EQ(failures[1], RC_OUT_OF_MEMORY);
  EXPECT_EQ(failures[2], RC_SYSTEM);
  for (size_t i = failures.size() - 3; i < failures.size(); ++i) EXPECT_EQ(failures[i], RC_OUT_OF_MEMORY);
}

// Open on a hit allocates only the reader, and a failure leaves the shared
// node's count alone.
TEST_F(UrlReaderTest, OpenOfACachedUrlFailsOnlyForTheReader) {
  REQUIRE_ALLOCATION_CONTROL();
  const std::string url = server_.Url("/a");
  // Keeps the node in the cache, so every open in the sweep is a hit and needs no transfer.
  UrlReader *held = Open(url);
  ASSERT_NE(held, nullptr);
  UrlReader *reader = kUntouched;
  ResultCode result = RC_OK;
  // The first function makes the attempt and the second judges it; they share reader and result by
  // reference. The marker is set again before each attempt, so a pointer from an earlier one
  // cannot hide a missing write.
  long points = hostlayer_test::SweepAllocationFailures(
      [&](long) {
        reader = kUntouched;
        result = hostlayer_urlstream_Open(urlClass_, url.c_str(), &reader);
      },
      [&](long) {
        if (result == RC_OK) {
          // One count for held and one for the new reader. Closing the new one brings it back to
          // 1, the state a failed attempt must leave too.
          EXPECT_EQ(cache()->head->refCount, 2);
          hostlayer_urlstream_Close(reader);
          return;
        }
        EXPECT_EQ(result, RC_OUT_OF_MEMORY);
        EXPECT_EQ(reader, kUntouched);
        EXPECT_EQ(cache()->head->refCount, 1);
      });
  // A single allocation could fail, the reader's own. The request count below shows that no
  // attempt went to the server.
  EXPECT_EQ(points, 1);
  EXPECT_EQ(server_.Requests("/a"), 1);
  hostlayer_urlstream_Close(held);
}

// Readers still open when the class goes are not released by it, but every
// content is, however many readers share it.
TEST_F(UrlReaderTest, TeardownReleasesContentsStillShared) {
  // The count is taken before a separate class is created, so its whole life can be measured here
  // while the fixture's class stays for TearDown.
  long before = LiveBlocks();
  UrlStreamClass *urlClass = nullptr;
  ASSERT_EQ(hostlayer_urlstream_Initialize(nullptr, &urlClass), RC_OK);
  const char *const paths[] = {"/a", "/ten", "/a", "/Case", "/a", "/Case"};
  UrlReader *readers[6] = {};
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(hostlayer_urlstream_Open(urlClass, server_.Url(paths[i]).c_str(), &readers[i]), RC_OK);
  }
  // Six readers share three contents: /a has three, /Case two and /ten one.
  EXPECT_EQ(urlClass->cache->nodeCount, 3);
  EXPECT_EQ(server_.TotalRequests(), 3);
  hostlayer_urlstream_Uninitialize(urlClass);
  // The reader blocks are freed directly, because their contents and the cache went with the class
  // and a close would need them. The heap is null, as it was when the class was created.
  for (UrlReader *reader : readers) hostlayer_heap_Free(nullptr, reader);
  EXPECT_EQ(LiveBlocks(), before);
}

}  // namespace
