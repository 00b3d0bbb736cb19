// Broker ids: conversions between ids, file names and full paths.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "hostlayer.h"
#include "support/alloc_control.h"

namespace {

// Pins down how broker ids, file names and full paths turn into one another, and what happens on
// null input and failed allocations. One table drives the conversions. Those that fill a caller's
// buffer run once into a separate buffer and once over their own input, while the full-path
// conversion hands back heap strings that the test frees. The out-of-memory tests repeat a call
// while its allocations fail, then inspect the outputs. Outputs start as a marker pointer that is
// not null, so a null found afterwards was written by the call.
char *const kUntouched = reinterpret_cast<char *>(0x5a5a);

enum class Op { IdFromFileName, IdFromFullPath, FileNameFromId };

struct ConversionCase {
  Op op;
  const char *input;
  const char *expected;
};

// Converts into a separate buffer full of other bytes, so that a missing
// terminator shows.
std::string ConvertApart(Op op, const char *input) {
  char buffer[128];
  memset(buffer, 'X', sizeof buffer);
  // Every op but IdFromFileName ends up in the id-to-name conversion, so IdFromFullPath must not
  // be passed here; the table test gives that op its own branch.
  ResultCode rc = op == Op::IdFromFileName
                      ? hostlayer_data_BuildBrokerIdFromFilename(buffer, input)
                      : hostlayer_data_BuildFilenameFromBrokerId(buffer, input);
  EXPECT_EQ(rc, RC_OK) << input;
  return std::string(buffer, strnlen(buffer, sizeof buffer));
}

// Source and destination are one array, so a conversion that overwrites a character before reading
// it gives a wrong result. The text can also grow: "a.b" becomes "a-b.dat", past the input's own
// terminator.
std::string ConvertInPlace(Op op, const char *input) {
  char buffer[128];
  memset(buffer, 'X', sizeof buffer);
  // Inputs must stay well below 128 bytes, leaving room for the ".dat" that the id-to-name
  // conversion appends.
  strcpy(buffer, input);
  ResultCode rc = op == Op::IdFromFileName
                      ? hostlayer_data_BuildBrokerIdFromFilename(buffer, buffer)
                      : hostlayer_data_BuildFilenameFromBrokerId(buffer, buffer);
  EXPECT_EQ(rc, RC_OK) << input;
  return std::string(buffer, strnlen(buffer, sizeof buffer));
}

TEST(BrokerId, WorkedExamples) {
  // A file name is cut at its first dot and "_" becomes "/". A full path first loses everything up
  // to its last separator, of either kind, and is lowered as well. The way back keeps a to z and 0
  // to 9, turns "/" into "_" and anything else into "-": in "Voice/EN" the V, E and N each give a
  // dash, hence "-oice_--.dat".
  const ConversionCase cases[] = {
      {Op::IdFromFileName, "Voice_EN_A.dat", "Voice/EN/A"},  // not lowered
      {Op::IdFromFileName, "base.en.dat", "base"},
      {Op::IdFromFileName, "noext", "noext"},
      {Op::IdFromFileName, "_x.dat", "/x"},
      {Op::IdFromFileName, ".hidden.dat", ""},
      {Op::IdFromFileName, "a.b.c", "a"},
      {Op::IdFromFileName, "no_dot_at_all", "no/dot/at/all"},
      {Op::IdFromFileName, "\xC3\xA4_\x80.dat", "\xC3\xA4/\x80"},
      {Op::IdFromFileName, "", ""},
      {Op::IdFromFullPath, "/opt/data/Voice_EN_A.dat", "voice/en/a"},
      {Op::IdFromFullPath, "C:\\data\\sub/Lang_De.dat", "lang/de"},
      {Op::IdFromFullPath, "D:\\data\\Lang_De.Dat", "lang/de"},
      {Op::IdFromFullPath, "/opt/data/", ""},
      {Op::IdFromFullPath, "C:\\opt\\", ""},
      {Op::IdFromFullPath, "Plain.DAT", "plain"},
      {Op::IdFromFullPath, "/a\\b/C_D.dat", "c/d"},
      {Op::IdFromFullPath, "/a/b\\C_D.dat", "c/d"},
      {Op::IdFromFullPath, "/d/@Z[_\xC3\x84.dat", "@z[/\xC3\x84"},  // only A to Z are lowered
      {Op::FileNameFromId, "voice/en/a", "voice_en_a.dat"},
      {Op::FileNameFromId, "Voice/EN", "-oice_--.dat"},
      {Op::FileNameFromId, "en_us/base", "en-us_base.dat"},
      {Op::FileNameFromId, "a.b", "a-b.dat"},
      {Op::FileNameFromId, "", ".dat"},
      {Op::FileNameFromId, "az09/ `{-\x80\xFF", "az09_------.dat"},
  };
  for (const ConversionCase &c : cases) {
    if (c.op == Op::IdFromFullPath) {
      char *id = kUntouched;
      char *path = kUntouched;
      ASSERT_EQ(hostlayer_BuildBrokerIdFromFullPath(nullptr, c.input, &id, &path), RC_OK);
      EXPECT_STREQ(id, c.expected) << c.input;
      EXPECT_STREQ(path, c.input);  // the whole path, unchanged
      // The path comes back as a separate heap string, so it needs its own free.
      EXPECT_NE(path, c.input);
      hostlayer_heap_Free(nullptr, id);
      hostlayer_heap_Free(nullptr, path);
      // The path output is optional, and leaving it out must not change the id.
      id = kUntouched;
      ASSERT_EQ(hostlayer_BuildBrokerIdFromFullPath(nullptr, c.input, &id, nullptr), RC_OK);
      EXPECT_STREQ(id, c.expected) << c.input;
      hostlayer_heap_Free(nullptr, id);
    } else {
      EXPECT_EQ(ConvertApart(c.op, c.input), c.expected) << c.input;
      EXPECT_EQ(ConvertInPlace(c.op, c.input), c.expected) << c.input;
    }
  }
}

TEST(BrokerId, FileNameAndIdAreNotInverses) {
  // The round trip keeps only ids made of a to z, 0 to 9 and "/".
  struct RoundTrip {
    const char *id;
    const char *back;
  };
  // "en_us/base" becomes "en-us_base.dat": its underscore is already a dash, so the one underscore
  // left stands for the slash, and the way back cannot restore the original.
  const RoundTrip cases[] = {
      {"voice/en/a", "voice/en/a"},
      {"en_us/base", "en-us/base"},
      {"Voice", "-oice"},
  };
  for (const RoundTrip &c : cases) {
    std::string fileName = ConvertApart(Op::FileNameFromId, c.id);
    EXPECT_EQ(ConvertApart(Op::IdFromFileName, fileName.c_str()), c.back) << c.id;
  }
}

TEST(CopyToChar, LowersOnlyAsciiCapitals) {
  // "@" and "[" sit just outside A to Z, "`" and "{" just outside a to z, so a range that is off
  // by one shows. The bytes above 0x7F must pass through unchanged.
  const char text[] = "@AZ[`az{ Voice/EN_\xC3\x84\xC0";
  char *copy = hostlayer_CopyToChar(nullptr, text);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, text);
  EXPECT_STREQ(copy, "@az[`az{ voice/en_\xC3\x84\xC0");
  hostlayer_heap_Free(nullptr, copy);
}

// A null string or buffer is refused instead of read.
TEST(BrokerId, NullArgumentsAreRefused) {
  // The known text lets the check further down catch a call that writes to the buffer before it
  // refuses.
  char buffer[8] = "keep";
  EXPECT_EQ(hostlayer_data_BuildBrokerIdFromFilename(buffer, nullptr), RC_INVALID_ARG);
  EXPECT_EQ(hostlayer_data_BuildFilenameFromBrokerId(buffer, nullptr), RC_INVALID_ARG);
  EXPECT_EQ(hostlayer_data_BuildBrokerIdFromFilename(nullptr, "a.dat"), RC_INVALID_ARG);
  EXPECT_EQ(hostlayer_data_BuildFilenameFromBrokerId(nullptr, "a"), RC_INVALID_ARG);
  EXPECT_STREQ(buffer, "keep");
  EXPECT_EQ(hostlayer_CopyToChar(nullptr, nullptr), nullptr);
  char *id = kUntouched;
  char *path = kUntouched;
  EXPECT_EQ(hostlayer_BuildBrokerIdFromFullPath(nullptr, nullptr, &id, &path), RC_INVALID_ARG);
  EXPECT_EQ(id, nullptr);
  EXPECT_EQ(path, nullptr);
  // The id output is required, unlike the path output.
  EXPECT_EQ(hostlayer_BuildBrokerIdFromFullPath(nullptr, "/a.dat", nullptr, &path),
            RC_INVALID_ARG);
}

TEST(CopyToChar, OutOfMemoryGivesNull) {
  REQUIRE_ALLOCATION_CONTROL();
  char *copy = kUntouched;
  // The first function makes the call and the second judges the run. A copy needs a single
  // allocation, so k = 1 gives null and a later run gives a string to free.
  hostlayer_test::SweepAllocationFailures(
      [&](long) { copy = hostlayer_CopyToChar(nullptr, "AB"); },
      [&](long k) {
        if (k == 1) {
          EXPECT_EQ(copy, nullptr);
        } else {
          EXPECT_STREQ(copy, "ab");
          hostlayer_heap_Free(nullptr, copy);
        }
      });
}

TEST(BuildBrokerIdFromFullPath, OutOfMemoryLeavesBothOutputsNullAndNothingAllocated) {
  REQUIRE_ALLOCATION_CONTROL();
  for (bool wantPath : {true, false}) {
    ResultCode rc = RC_OK;
    char *id = kUntouched;
    char *path = kUntouched;
    long points = hostlayer_test::SweepAllocationFailures(
        [&](long) {
          // Both are reset for every run, because a pointer left by an earlier run could pass for
          // this run's result.
          id = kUntouched;
          path = kUntouched;
          rc = hostlayer_BuildBrokerIdFromFullPath(nullptr, "/d/Voice_A.dat", &id,
                                                   wantPath ? &path : nullptr);
        },
        [&](long k) {
          if (rc != RC_OK) {
            EXPECT_EQ(rc, RC_OUT_OF_MEMORY) << k;
            EXPECT_EQ(id, nullptr) << k;  // the id made before the failure is gone
            if (wantPath) EXPECT_EQ(path, nullptr) << k;
            return;
          }
          EXPECT_STREQ(id, "voice/a");
          hostlayer_heap_Free(nullptr, id);
          if (wantPath) {
            EXPECT_STREQ(path, "/d/Voice_A.dat");
            hostlayer_heap_Free(nullptr, path);
          } else {
            // The call never received this variable's address, so the marker must survive.
            EXPECT_EQ(path, kUntouched);
          }
        });
    // One allocation makes the id, and a second the path copy if it is wanted.
    EXPECT_EQ(points, wantPath ? 2 : 1);
  }
}

}  // namespace
