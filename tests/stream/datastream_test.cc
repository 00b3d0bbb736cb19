// The stream table of a started layer: the slots, the dispatch between local
// names and URLs, and how the two kinds of stream answer the same calls.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <thread>

#include "hostlayer.h"
#include "stream_fixture.h"
#include "support/alloc_control.h"
#include "support/http_server.h"

namespace stream_test {
namespace {

using hostlayer_test::ReadWholeFile;

using hostlayer_test::HttpServer;

DataStream *const kUntouchedStream = reinterpret_cast<DataStream *>(0x5a5a);

class StreamTable : public StartedLayer {
 protected:
  void SetUp() override {
    StartedLayer::SetUp();
    if (HasFatalFailure()) return;
    server_.Serve("/base", 200, Pattern(kBaseSize));
    server_.Serve("/other", 200, "other body");
    server_.Serve("/empty", 200, "");
    server_.Serve("/gone", 404, "not here");
    ASSERT_TRUE(server_.Start());
  }

  // The name of the registered file as a URL of each scheme kind.
  std::string FileUrl() const { return "file://" + basePath_; }
  std::string HttpUrl(const std::string &path) const { return server_.Url(path); }
  // "127.0.0.1:<port>", the part of an http URL after "http://".
  std::string HostPort() const { return HttpUrl("").substr(strlen("http://")); }

  HttpServer server_;
};

TEST_F(StreamTable, SlotsAreTheExportedFunctionsInOrder) {
  EXPECT_EQ(table_->Open, &hostlayer_datastream_Open);
  EXPECT_EQ(table_->Close, &hostlayer_datastream_Close);
  EXPECT_EQ(table_->Read, &hostlayer_datastream_Read);
  EXPECT_EQ(table_->Seek, &hostlayer_datastream_Seek);
  EXPECT_EQ(table_->GetSize, &hostlayer_datastream_GetSize);
  EXPECT_EQ(table_->Error, &hostlayer_datastream_Error);
  EXPECT_EQ(table_->Write, &hostlayer_datastream_Write);
}

TEST_F(StreamTable, NullStreamHasAResultInEverySlot) {
  char byte = 'x';
  EXPECT_EQ(table_->Close(nullptr), RC_OK);
  EXPECT_EQ(table_->Read(&byte, 1, 1, nullptr), 0);
  EXPECT_EQ(table_->Seek(nullptr, 0, 0, 1), RC_INVALID_ARG);
  EXPECT_EQ(table_->GetSize(nullptr), 0u);
  EXPECT_EQ(table_->Error(nullptr), RC_INVALID_ARG);
  EXPECT_EQ(table_->Write(&byte, 1, 1, nullptr), static_cast<uint32_t>(RC_INVALID_ARG));
  EXPECT_EQ(byte, 'x');
}

TEST_F(StreamTable, MissingArgumentAllocatesNothingAndLeavesTheOutputAlone) {
  long before = hostlayer_test::LiveBlocks();
  DataClass *data = set_.dataHandle;
  struct Case {
    DataClass *data;
    const char *name;
    const char *mode;
  };
  const Case cases[] = {
      {nullptr, kBaseId, "rb"}, {data, nullptr, "rb"}, {data, kBaseId, nullptr}};
  for (const Case &c : cases) {
    DataStream *stream = kUntouchedStream;
    EXPECT_EQ(table_->Open(c.data, nullptr, c.name, c.mode, &stream), RC_INVALID_ARG);
    EXPECT_EQ(stream, kUntouchedStream);
  }
  EXPECT_EQ(table_->Open(data, nullptr, kBaseId, "rb", nullptr), RC_INVALID_ARG);
  EXPECT_EQ(hostlayer_test::LiveBlocks(), before);
}

// Only a recognised scheme under a mode whose first byte is "r" is a URL.
TEST_F(StreamTable, DispatchSendsReadingUrlsToTheUrlSide) {
  // Local files named exactly like the URLs: a local open reads these.
  MakeDirs(workDir_ + "/http:/" + HostPort());
  WriteFile(workDir_ + "/http:/" + HostPort() + "/base", "local twin");
  MakeDirs(workDir_ + "/HTTP:/" + HostPort());
  WriteFile(workDir_ + "/HTTP:/" + HostPort() + "/base", "capital twin");

  struct Case {
    std::string name;
    const char *mode;
    uint32_t isUrl;
    std::string expected;
  };
  const Case cases[] = {
      {HttpUrl("/base"), "rb", 1, Pattern(kBaseSize)},
      {HttpUrl("/base"), "r+", 1, Pattern(kBaseSize)},
      {FileUrl(), "rb", 1, Pattern(kBaseSize)},
      // Append and write modes, and a scheme in capitals, are local paths.
      {HttpUrl("/base"), "a+", 0, "local twin"},
      {"HTTP://" + HostPort() + "/base", "rb", 0, "capital twin"},
  };
  for (const Case &c : cases) {
    DataStream *stream = nullptr;
    ASSERT_EQ(Open(c.name, c.mode, &stream), RC_OK) << c.name << " " << c.mode;
    EXPECT_EQ(stream->isUrl, c.isUrl) << c.name << " " << c.mode;
    EXPECT_EQ(stream->heap, set_.heapHandle);
    EXPECT_EQ(ReadRest(stream), c.expected) << c.name << " " << c.mode;
    EXPECT_EQ(table_->Close(stream), RC_OK);
  }
  EXPECT_EQ(server_.Requests("/base"), 2);

  // A URL opened for writing creates a local file and fetches nothing.
  DataStream *stream = nullptr;
  ASSERT_EQ(Open(HttpUrl("/new.bin"), "wb", &stream), RC_OK);
  EXPECT_EQ(table_->Write("written", 1, 7, stream), 7u);
  EXPECT_EQ(table_->Close(stream), RC_OK);
  EXPECT_EQ(ReadWholeFile(workDir_ + "/http:/" + HostPort() + "/new.bin"), "written");
  EXPECT_EQ(server_.TotalRequests(), 2);
}

// The same 300 bytes, once a registered file and once a URL: where the two
// kinds of stream agree and where they differ.
TEST_F(StreamTable, FileAndUrlStreamsAnswerTheSameCalls) {
  const std::string bytes = Pattern(kBaseSize);
  DataStream *file = nullptr;
  DataStream *url = nullptr;
  ASSERT_EQ(Open(kBaseId, "rb", &file), RC_OK);
  ASSERT_EQ(Open(HttpUrl("/base"), "rb", &url), RC_OK);
  DataStream *const both[] = {file, url};

  for (DataStream *stream : both) {
    SCOPED_TRACE(stream == file ? "file" : "url");
    EXPECT_EQ(table_->GetSize(stream), kBaseSize);
    EXPECT_EQ(table_->Error(stream), RC_OK);
    char block[16] = {};
    EXPECT_EQ(table_->Read(block, 1, 10, stream), 10);
    EXPECT_EQ(std::string(block, 10), bytes.substr(0, 10));
    EXPECT_EQ(table_->Seek(stream, 100, 0, 1), RC_OK);
    EXPECT_EQ(table_->Seek(stream, 20, 1, -1), RC_OK);
    EXPECT_EQ(table_->Read(block, 1, 5, stream), 5);
    EXPECT_EQ(std::string(block, 5), bytes.substr(80, 5));
    EXPECT_EQ(table_->Seek(stream, 10, 2, -1), RC_OK);
    EXPECT_EQ(table_->Read(block, 1, 10, stream), 10);
    EXPECT_EQ(std::string(block, 10), bytes.substr(290, 10));
    EXPECT_EQ(table_->Read(block, 1, 1, stream), 0);
    // Backward past the start fails on both.
    EXPECT_EQ(table_->Seek(stream, 400, 1, -1), RC_SEEK);
  }

  // A file reports its error flag, a URL its last seek.
  EXPECT_EQ(table_->Error(file), RC_OK);
  EXPECT_EQ(table_->Error(url), RC_SEEK);

  // A file counts whole items, a URL counts bytes.
  char block[16];
  for (DataStream *stream : both) ASSERT_EQ(table_->Seek(stream, 10, 2, -1), RC_OK);
  EXPECT_EQ(table_->Read(block, 4, 3, file), 2);
  EXPECT_EQ(table_->Read(block, 4, 3, url), 10);

  // A file multiplies the offset by any direction; a URL takes only +1 and -1.
  EXPECT_EQ(table_->Seek(file, 5, 0, 2), RC_OK);
  EXPECT_EQ(table_->Read(block, 1, 1, file), 1);
  EXPECT_EQ(block[0], bytes[10]);
  EXPECT_EQ(table_->Seek(url, 5, 0, 2), RC_INVALID_ARG);
  EXPECT_EQ(table_->Error(url), RC_INVALID_ARG);

  // A URL is never written; a file opened for reading writes nothing and
  // raises its error flag.
  EXPECT_EQ(table_->Write("ab", 1, 2, url), static_cast<uint32_t>(RC_NOT_SUPPORTED));
  EXPECT_EQ(table_->Write("ab", 1, 2, file), 0u);
  EXPECT_EQ(table_->Error(file), RC_READ);

  EXPECT_EQ(table_->Close(file), RC_OK);
  EXPECT_EQ(table_->Close(url), RC_OK);
  EXPECT_EQ(ReadWholeFile(basePath_), bytes);
}

// A failed open of any kind hands out no stream and keeps no block. Each
// name is opened once before the count, so that libcurl's lasting state for
// a host is already made.
TEST_F(StreamTable, FailedOpenLeavesNoStreamAndNothingAllocated) {
  MakeDirs(workDir_ + "/audio");
  struct Case {
    std::string name;
    const char *mode;
    ResultCode rc;
  };
  hostlayer_test::RefusedPort refused;
  const Case cases[] = {
      {"voice/en/none", "rb", RC_NOT_FOUND},
      {"missing.txt", "rb", RC_FILE_OPEN},
      {"no/such/dir/x.bin", "wb", RC_FILE_OPEN},
      {std::string(32, 'p') + ":audio/a.pcm", "rb", RC_INVALID_ARG},
      {"disk:audio/none.pcm", "rb", RC_FILE_OPEN},
      {HttpUrl("/gone"), "rb", RC_READ},
      {HttpUrl("/empty"), "rb", RC_OUT_OF_MEMORY},
      {refused.Url("/x"), "rb", RC_SYSTEM},
      {"file://" + workDir_ + "/missing.bin", "rb", RC_SYSTEM},
  };
  for (const Case &c : cases) {
    DataStream *stream = kUntouchedStream;
    ASSERT_EQ(Open(c.name, c.mode, &stream), c.rc) << c.name;
    long before = hostlayer_test::LiveBlocks();
    stream = kUntouchedStream;
    EXPECT_EQ(Open(c.name, c.mode, &stream), c.rc) << c.name;
    EXPECT_EQ(stream, nullptr) << c.name;
    EXPECT_EQ(hostlayer_test::LiveBlocks(), before) << c.name;
  }
  EXPECT_TRUE(TemporaryCopies().empty());
}

// Without a URL stream class every URL open fails; local names still open.
TEST_F(StreamTable, UrlOpenNeedsTheStreamClass) {
  UrlStreamClass *urlClass = nullptr;
  ASSERT_EQ(hostlayer_data_GetStreamClassData(set_.dataHandle, &urlClass), RC_OK);
  ASSERT_NE(urlClass, nullptr);
  ASSERT_EQ(hostlayer_data_SetStreamClassData(set_.dataHandle, nullptr), RC_OK);
  DataStream *stream = kUntouchedStream;
  EXPECT_EQ(Open(HttpUrl("/base"), "rb", &stream), RC_NULL_HANDLE);
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(OpenAndRead(kBaseId, "rb"), Pattern(kBaseSize));
  EXPECT_EQ(hostlayer_data_SetStreamClassData(set_.dataHandle, urlClass), RC_OK);
  EXPECT_EQ(server_.TotalRequests(), 0);
  EXPECT_EQ(OpenAndRead(HttpUrl("/base"), "rb"), Pattern(kBaseSize));
}

// libcurl keeps some state of a failed transfer in its handle until the next
// transfer or the cleanup, so each URL step makes and ends its own class.
TEST_F(StreamTable, OutOfMemoryLeavesNoStream) {
  REQUIRE_ALLOCATION_CONTROL();
  // The lasting allocations of a first transfer and of a first thread
  // (libcurl's resolver starts one on some failure paths) come before the
  // count.
  ASSERT_EQ(OpenAndRead(HttpUrl("/other"), "rb"), "other body");
  std::thread([] {}).join();
  DataClass *data = set_.dataHandle;
  ASSERT_EQ(hostlayer_datastream_Uninit(data), RC_OK);
  const std::string names[] = {kBaseId, basePath_, HttpUrl("/base")};
  for (const std::string &name : names) {
    SCOPED_TRACE(name);
    const bool isUrl = UrlIsUrl(name.c_str(), nullptr) == 1;
    ResultCode rc = RC_OK;
    DataStream *stream = nullptr;
    // Filled while the failure is armed, so no allocation of the test's own.
    char bytes[kBaseSize + 1];
    int32_t got = 0;
    hostlayer_test::SweepAllocationFailures(
        [&](long) {
          if (isUrl) hostlayer_datastream_Init(data, set_.heapHandle);
          stream = kUntouchedStream;
          rc = Open(name, "rb", &stream);
          if (rc == RC_OK) {
            got = table_->Read(bytes, 1, sizeof bytes, stream);
            table_->Close(stream);
          }
          if (isUrl) hostlayer_datastream_Uninit(data);
        },
        [&](long k) {
          if (rc == RC_OK) {
            ASSERT_EQ(got, static_cast<int32_t>(kBaseSize)) << k;
            EXPECT_EQ(std::string(bytes, kBaseSize), Pattern(kBaseSize)) << k;
            return;
          }
          // No memory for a block, a FILE, a copy of a name, a transfer or
          // the class itself.
          EXPECT_TRUE(rc == RC_OUT_OF_MEMORY || rc == RC_FILE_OPEN || rc == RC_SYSTEM ||
                      (isUrl && rc == RC_NULL_HANDLE))
              << k << " " << std::hex << rc;
          EXPECT_EQ(stream, nullptr) << k;
        });
  }
}

}  // namespace
}  // namespace stream_test
