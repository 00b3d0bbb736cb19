// The stdio file primitives and the text conversions, on real files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "hostlayer.h"
#include "support/alloc_control.h"
#include "support/read_file.h"
#include "support/temp_dir.h"

namespace {

using hostlayer_test::Exists;
using hostlayer_test::ReadWholeFile;
using hostlayer_test::TempDir;

using Conversion = ResultCode (*)(char **, const char *, void *);
const Conversion kConversions[] = {hostlayer_UTF8_to_PLATFORM_TCHAR,
                                   hostlayer_PLATFORM_TCHAR_to_UTF8};

char *const kUntouched = reinterpret_cast<char *>(0x5a5a);
FILE *const kUntouchedFile = reinterpret_cast<FILE *>(0x5a5a);

// The bytes of a file of n bytes whose byte i is i mod 251.
std::string Pattern(size_t n) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

TEST(TextConversion, CopiesEveryByteIntoANewBlock) {
  const char *sources[] = {"", "voice/en", "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC"};
  for (Conversion convert : kConversions) {
    for (const char *source : sources) {
      char *out = kUntouched;
      ASSERT_EQ(convert(&out, source, nullptr), RC_OK);
      ASSERT_NE(out, nullptr);
      EXPECT_NE(out, source);
      EXPECT_STREQ(out, source);
      hostlayer_heap_Free(nullptr, out);
    }
    char *out = kUntouched;
    EXPECT_EQ(convert(&out, nullptr, nullptr), RC_NULL_STRING);
    EXPECT_EQ(out, kUntouched);
  }
}

TEST(TextConversion, OutOfMemoryLeavesANullCopy) {
  REQUIRE_ALLOCATION_CONTROL();
  for (Conversion convert : kConversions) {
    ResultCode rc = RC_OK;
    char *out = kUntouched;
    hostlayer_test::SweepAllocationFailures(
        [&](long) { rc = convert(&out, "abc", nullptr); },
        [&](long k) {
          if (k == 1) {
            EXPECT_EQ(rc, RC_OUT_OF_MEMORY);
            EXPECT_EQ(out, nullptr);
          } else {
            ASSERT_EQ(rc, RC_OK);
            EXPECT_STREQ(out, "abc");
            hostlayer_heap_Free(nullptr, out);
          }
        });
  }
}

TEST(FileOpen, GivesTheStreamOrANullOne) {
  TempDir dir;
  std::string present = dir.Write("a.dat", "xyz");
  FILE *stream = kUntouchedFile;
  EXPECT_EQ(hostlayer_file_Open(nullptr, nullptr, (dir / "missing").c_str(), "rb", &stream),
            RC_FILE_OPEN);
  EXPECT_EQ(stream, nullptr);

  ASSERT_EQ(hostlayer_file_Open(nullptr, nullptr, present.c_str(), "rb", &stream), RC_OK);
  char bytes[4] = {};
  EXPECT_EQ(hostlayer_file_Read(bytes, 1, 3, stream), 3);
  EXPECT_STREQ(bytes, "xyz");
  EXPECT_EQ(hostlayer_file_Close(stream), RC_OK);
}

TEST(FileOpenUTF8, OpensAndReleasesBothCopies) {
  REQUIRE_ALLOCATION_CONTROL();
  TempDir dir;
  std::string present = dir.Write("\xC3\xA4.dat", "1");
  long before = hostlayer_test::LiveBlocks();

  FILE *stream = kUntouchedFile;
  ASSERT_EQ(hostlayer_file_OpenUTF8(nullptr, nullptr, present.c_str(), "rb", &stream), RC_OK);
  EXPECT_EQ(hostlayer_file_Close(stream), RC_OK);

  stream = kUntouchedFile;
  EXPECT_EQ(hostlayer_file_OpenUTF8(nullptr, nullptr, (dir / "missing").c_str(), "rb", &stream),
            RC_FILE_OPEN);
  EXPECT_EQ(stream, nullptr);

  // A null string stops before fopen: the out pointer stays as it was.
  stream = kUntouchedFile;
  EXPECT_EQ(hostlayer_file_OpenUTF8(nullptr, nullptr, nullptr, "rb", &stream), RC_NULL_STRING);
  EXPECT_EQ(hostlayer_file_OpenUTF8(nullptr, nullptr, present.c_str(), nullptr, &stream),
            RC_NULL_STRING);
  EXPECT_EQ(stream, kUntouchedFile);
  EXPECT_EQ(hostlayer_test::LiveBlocks(), before);
}

TEST(FileOpenUTF8, OutOfMemoryLeavesNothingOpenOrAllocated) {
  REQUIRE_ALLOCATION_CONTROL();
  TempDir dir;
  std::string present = dir.Write("a.dat", "1");
  ResultCode rc = RC_OK;
  FILE *stream = kUntouchedFile;
  long points = hostlayer_test::SweepAllocationFailures(
      [&](long) {
        stream = kUntouchedFile;
        rc = hostlayer_file_OpenUTF8(nullptr, nullptr, present.c_str(), "rb", &stream);
      },
      [&](long k) {
        if (k <= 2) {  // the path copy, then the mode copy
          EXPECT_EQ(rc, RC_OUT_OF_MEMORY) << k;
          EXPECT_EQ(stream, kUntouchedFile) << k;
        } else if (rc == RC_OK) {
          EXPECT_EQ(hostlayer_file_Close(stream), RC_OK);
        } else {  // the stream itself
          EXPECT_EQ(rc, RC_FILE_OPEN) << k;
          EXPECT_EQ(stream, nullptr) << k;
        }
      });
  EXPECT_GE(points, 3);
}

TEST(FileRead, CountsWholeItemsAndReportsTheErrorFlag) {
  TempDir dir;
  std::string path = dir.Write("ten", "0123456789");
  FILE *stream = nullptr;
  ASSERT_EQ(hostlayer_file_Open(nullptr, nullptr, path.c_str(), "rb", &stream), RC_OK);
  char buffer[16] = {};
  EXPECT_EQ(hostlayer_file_Read(buffer, 4, 5, stream), 2);  // 8 bytes make two items
  EXPECT_EQ(hostlayer_file_Read(buffer, 4, 1, stream), 0);  // two bytes left: no whole item
  EXPECT_EQ(hostlayer_file_Read(buffer, 1, 1, stream), 0);  // at the end
  EXPECT_EQ(hostlayer_file_Read(buffer, 1, 0, stream), 0);
  EXPECT_EQ(hostlayer_file_Error(stream), RC_OK);
  EXPECT_EQ(hostlayer_file_Close(stream), RC_OK);

  // Reading a stream opened for writing sets the error flag.
  ASSERT_EQ(hostlayer_file_Open(nullptr, nullptr, path.c_str(), "wb", &stream), RC_OK);
  EXPECT_EQ(hostlayer_file_Read(buffer, 1, 4, stream), -1);
  EXPECT_EQ(hostlayer_file_Error(stream), RC_READ);
  EXPECT_EQ(hostlayer_file_Read(buffer, 1, 0, stream), -1);  // the flag stays set
  EXPECT_EQ(hostlayer_file_Close(stream), RC_OK);
}

struct SeekCase {
  int32_t offset, origin, direction;
  ResultCode expected;
  long position;  // after the call, starting from position 50 of 100 bytes
};

TEST(FileSeek, MovesByOffsetTimesDirection) {
  const SeekCase cases[] = {
      {10, 0, 1, RC_OK, 10},
      {10, 1, 1, RC_OK, 60},
      {10, 1, -1, RC_OK, 40},
      {10, 2, -1, RC_OK, 90},
      {0, 2, 1, RC_OK, 100},
      {20, 2, 1, RC_OK, 120},          // past the end is allowed for fseek
      {7, 1, 0, RC_OK, 50},            // direction 0 seeks by 0
      {5, 0, 3, RC_OK, 15},            // other directions scale the offset
      {0x40000000, 0, 4, RC_OK, 0},    // the product wraps to 0 in 32 bits
      {0x7FFFFFFF, 1, 2, RC_OK, 48},   // ... and to -2
      {5, 0, -1, RC_SEEK, 50},         // before the start
      {60, 1, -1, RC_SEEK, 50},
      {-1, 0, 1, RC_SEEK, 50},         // a negative offset, whatever the direction
      {-10, 1, -1, RC_SEEK, 50},
      {INT32_MIN, 2, 1, RC_SEEK, 50},
      {0, 3, 1, RC_INVALID_ARG, 50},
      {0, -1, 1, RC_INVALID_ARG, 50},  // origin is compared unsigned
      {-1, 3, 1, RC_INVALID_ARG, 50},  // the origin is tested before the offset
      {-1, INT32_MIN, -1, RC_INVALID_ARG, 50},
  };
  TempDir dir;
  std::string path = dir.Write("hundred", Pattern(100));
  FILE *stream = nullptr;
  ASSERT_EQ(hostlayer_file_Open(nullptr, nullptr, path.c_str(), "rb", &stream), RC_OK);
  for (const SeekCase &c : cases) {
    ASSERT_EQ(fseek(stream, 50, SEEK_SET), 0);
    EXPECT_EQ(hostlayer_file_Seek(stream, c.offset, c.origin, c.direction), c.expected)
        << c.offset << " from " << c.origin << " by " << c.direction;
    EXPECT_EQ(ftell(stream), c.position)
        << c.offset << " from " << c.origin << " by " << c.direction;
  }
  EXPECT_EQ(hostlayer_file_Close(stream), RC_OK);
}

TEST(FileGetSize, KeepsThePositionOfAPartlyReadFile) {
  TempDir dir;
  std::string path = dir.Write("thousand", Pattern(1000));
  FILE *stream = nullptr;
  ASSERT_EQ(hostlayer_file_Open(nullptr, nullptr, path.c_str(), "rb", &stream), RC_OK);
  char buffer[300];
  ASSERT_EQ(hostlayer_file_Read(buffer, 1, 300, stream), 300);
  EXPECT_EQ(hostlayer_file_GetSize(stream), 1000);
  unsigned char next = 0;
  ASSERT_EQ(hostlayer_file_Read(&next, 1, 1, stream), 1);
  EXPECT_EQ(next, 300 % 251);
  EXPECT_EQ(hostlayer_file_Close(stream), RC_OK);
}

// A size that does not fit gives 0, and the stream stays where it was: a
// read after the query goes on from there.
TEST(FileGetSize, GivesZeroWhenTheSizeDoesNotFitIn32BitsAndKeepsThePosition) {
  struct SizeCase {
    int64_t size;
    int32_t expected;
  };
  const SizeCase cases[] = {
      {0, 0},
      {INT32_MAX, INT32_MAX},
      {int64_t{INT32_MAX} + 1, 0},
      {int64_t{3} << 30, 0},
  };
  TempDir dir;
  std::string path = dir / "sparse";
  for (const SizeCase &c : cases) {
    FILE *made = fopen(path.c_str(), "wb");
    ASSERT_NE(made, nullptr);
    ASSERT_EQ(fwrite("head", 1, 4, made), 4u);
    fclose(made);
    ASSERT_EQ(truncate(path.c_str(), c.size), 0);  // sparse: no blocks are written
    FILE *stream = nullptr;
    ASSERT_EQ(hostlayer_file_Open(nullptr, nullptr, path.c_str(), "rb", &stream), RC_OK);
    char byte = 0;
    int32_t first = hostlayer_file_Read(&byte, 1, 1, stream);
    EXPECT_EQ(hostlayer_file_GetSize(stream), c.expected) << c.size;
    EXPECT_EQ(hostlayer_file_Read(&byte, 1, 1, stream), c.size >= 2 ? 1 : 0) << c.size;
    if (first == 1 && c.size >= 2) EXPECT_EQ(byte, 'e') << c.size;
    EXPECT_EQ(hostlayer_file_Close(stream), RC_OK);
  }
  // A directory opens for reading and has no size.
  FILE *stream = nullptr;
  ASSERT_EQ(hostlayer_file_Open(nullptr, nullptr, dir.path().c_str(), "rb", &stream), RC_OK);
  EXPECT_EQ(hostlayer_file_GetSize(stream), 0);
  EXPECT_EQ(ftello(stream), 0);
  EXPECT_EQ(hostlayer_file_Close(stream), RC_OK);
}

TEST(FileWrite, WritesFlushesAndCloses) {
  TempDir dir;
  std::string path = dir / "out";
  FILE *stream = nullptr;
  ASSERT_EQ(hostlayer_file_Open(nullptr, nullptr, path.c_str(), "wb", &stream), RC_OK);
  EXPECT_EQ(hostlayer_file_Write("abcdef", 2, 3, stream), 3u);
  EXPECT_EQ(hostlayer_file_Flush(stream), RC_OK);
  EXPECT_EQ(hostlayer_file_Close(stream), RC_OK);

  ASSERT_EQ(hostlayer_file_Open(nullptr, nullptr, path.c_str(), "rb", &stream), RC_OK);
  EXPECT_EQ(hostlayer_file_GetSize(stream), 6);
  EXPECT_EQ(hostlayer_file_Close(stream), RC_OK);
}

// fopen's stream and the stdio buffer are the allocations of a stream's life:
// a failed open is reported, a failed buffer is absorbed, and the bytes are
// right either way.
TEST(FileStream, OutOfMemoryIsReportedOrAbsorbed) {
  REQUIRE_ALLOCATION_CONTROL();
  TempDir dir;
  std::string path = dir / "copy";
  ResultCode openedForWriting = RC_OK, openedForReading = RC_OK;
  uint32_t written = 0;
  int32_t read = 0, size = 0;
  char bytes[8] = {};
  FILE *stream = nullptr;
  long points = hostlayer_test::SweepAllocationFailures(
      [&](long) {
        remove(path.c_str());
        written = 0;
        read = size = 0;
        memset(bytes, 0, sizeof bytes);
        openedForReading = RC_FILE_OPEN;
        openedForWriting = hostlayer_file_Open(nullptr, nullptr, path.c_str(), "wb", &stream);
        if (openedForWriting != RC_OK) return;
        written = hostlayer_file_Write("abcdef", 1, 6, stream);
        if (hostlayer_file_Close(stream) != RC_OK) written = 0;
        openedForReading = hostlayer_file_Open(nullptr, nullptr, path.c_str(), "rb", &stream);
        if (openedForReading != RC_OK) return;
        size = hostlayer_file_GetSize(stream);
        read = hostlayer_file_Read(bytes, 2, 4, stream);
        hostlayer_file_Close(stream);
      },
      [&](long k) {
        if (openedForWriting != RC_OK) {
          EXPECT_EQ(openedForWriting, RC_FILE_OPEN) << k;
          EXPECT_EQ(stream, nullptr) << k;
          return;
        }
        EXPECT_EQ(written, 6u) << k;
        if (openedForReading != RC_OK) {
          EXPECT_EQ(stream, nullptr) << k;
          return;
        }
        EXPECT_EQ(size, 6) << k;
        EXPECT_EQ(read, 3) << k;
        EXPECT_STREQ(bytes, "abcdef") << k;
      });
  EXPECT_GE(points, 2);
}

TEST(FileWrite, FailingFlushAndCloseAreReported) {
  // /dev/full takes a small buffered write and fails when it is written out.
  FILE *stream = nullptr;
  ASSERT_EQ(hostlayer_file_Open(nullptr, nullptr, "/dev/full", "wb", &stream), RC_OK);
  EXPECT_EQ(hostlayer_file_Write("abc", 1, 3, stream), 3u);
  EXPECT_EQ(hostlayer_file_Flush(stream), RC_WRITE);
  EXPECT_EQ(hostlayer_file_Write("abc", 1, 3, stream), 3u);
  EXPECT_EQ(hostlayer_file_Close(stream), RC_FILE_CLOSE);
}

TEST(FileDelete, RemovesFilesAndEmptyDirectoriesAndHidesFailures) {
  TempDir dir;
  std::string file = dir.Write("a.dat", "1");
  std::string empty = dir.MakeDir("empty");
  std::string full = dir.MakeDir("full");
  dir.Write("full/b.dat", "2");
  EXPECT_EQ(hostlayer_file_DeleteFile(nullptr, file.c_str()), RC_OK);
  EXPECT_EQ(hostlayer_file_DeleteFile(nullptr, empty.c_str()), RC_OK);
  EXPECT_EQ(hostlayer_file_DeleteFile(nullptr, full.c_str()), RC_OK);
  EXPECT_EQ(hostlayer_file_DeleteFile(nullptr, (dir / "missing").c_str()), RC_OK);
  EXPECT_FALSE(Exists(file));
  EXPECT_FALSE(Exists(empty));
  EXPECT_TRUE(Exists(full));
}

TEST(CheckFileExists, DeletesOnlyAnEmptyRegularFile) {
  struct ExistsCase {
    const char *name;
    int32_t expected;
    bool kept;
  };
  TempDir dir;
  dir.Write("full.dat", "x");
  dir.Write("empty.dat", "");
  dir.MakeDir("emptydir");
  dir.Write("huge.dat", "");
  ASSERT_EQ(truncate((dir / "huge.dat").c_str(), int64_t{3} << 30), 0);
  ASSERT_EQ(symlink("/dev/null", (dir / "device.dat").c_str()), 0);
  ASSERT_EQ(symlink((dir / "full.dat").c_str(), (dir / "link.dat").c_str()), 0);
  ASSERT_EQ(symlink((dir / "nowhere").c_str(), (dir / "dangling.dat").c_str()), 0);
  ASSERT_EQ(mkfifo((dir / "fifo.dat").c_str(), 0600), 0);
  const ExistsCase cases[] = {
      {"fifo.dat", 0, true},  // refused at once, never waited on
      {"full.dat", 1, true},
      {"empty.dat", 0, false},
      {"missing.dat", 0, false},
      {"emptydir", 0, true},  // opens for reading, yet is no file
      {"huge.dat", 0, true},  // its size cannot be read: no proof that it is empty
      {"device.dat", 0, true},  // reads as size 0, yet is no regular file
      {"link.dat", 1, true},
      {"dangling.dat", 0, true},
  };
  for (const ExistsCase &c : cases) {
    std::string path = dir / c.name;
    EXPECT_EQ(hostlayer_CheckFileExists(nullptr, nullptr, path.c_str()), c.expected) << c.name;
    EXPECT_EQ(Exists(path), c.kept) << c.name;
  }
}

// A file renamed onto the path while an empty file there is being checked
// is never deleted: whatever the order, the path ends holding its bytes.
TEST(CheckFileExists, AFilePutInPlaceOfTheEmptyOneIsKept) {
  constexpr int kTries = 3000;
  TempDir dir;
  std::string path = dir / "f.dat", incoming = dir / "incoming";
  int lost = 0;
  for (int i = 0; i < kTries; ++i) {
    dir.Write("f.dat", "");
    dir.Write("incoming", "bytes");
    std::thread mover([&] { ASSERT_EQ(rename(incoming.c_str(), path.c_str()), 0); });
    hostlayer_CheckFileExists(nullptr, nullptr, path.c_str());
    mover.join();
    if (ReadWholeFile(path) != "bytes") ++lost;
  }
  EXPECT_EQ(lost, 0) << "of " << kTries;
}

// A file with bytes needs no memory to be found; an empty one is deleted
// unless the memory its delete needs is refused.
TEST(CheckFileExists, OutOfMemoryNeverDeletesWhatHoldsBytes) {
  REQUIRE_ALLOCATION_CONTROL();
  TempDir dir;
  std::string full = dir.Write("full.dat", "x"), empty = dir / "empty.dat";
  int32_t foundFull = -1, foundEmpty = -1;
  long points = hostlayer_test::SweepAllocationFailures(
      [&](long) {
        close(open(empty.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));  // allocates nothing
        foundFull = hostlayer_CheckFileExists(nullptr, nullptr, full.c_str());
        foundEmpty = hostlayer_CheckFileExists(nullptr, nullptr, empty.c_str());
      },
      [&](long k) {
        EXPECT_EQ(foundFull, 1) << k;
        EXPECT_TRUE(Exists(full)) << k;
        EXPECT_EQ(foundEmpty, 0) << k;
      });
  EXPECT_GE(points, 1);
}

TEST(FileUnsupported, ReportNotSupportedAndWriteNothing) {
  TempDir dir;
  int32_t isDirectory = 1;
  EXPECT_EQ(hostlayer_file_IsDirectory(nullptr, dir.path().c_str(), &isDirectory),
            RC_NOT_SUPPORTED);
  EXPECT_EQ(isDirectory, 1);
  EXPECT_EQ(hostlayer_file_CreateDirectory(nullptr, (dir / "new").c_str()), RC_NOT_SUPPORTED);
  EXPECT_FALSE(Exists(dir / "new"));
  EXPECT_EQ(hostlayer_file_SetUnbufferedOutput(stdout), RC_NOT_SUPPORTED);
}

}  // namespace
