// The hostlayer program run as a person runs it: its output, error lines and
// exit statuses over trees made here and over the sample data.
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/deep_tree.h"
#include "support/temp_dir.h"
#include "support/http_server.h"
#include "tool_runner.h"

namespace tools_test {
namespace {

using hostlayer_test::ReadWholeFile;
using hostlayer_test::TempDir;

// Splits text at its newlines and keeps a last line that has none: "a\nb" gives "a" and "b", "a\n"
// gives "a" alone, and empty text gives no lines.
std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Takes a copy, so the caller's order stays. Used where the output follows the order in which a
// directory lists its files, which is not fixed.
std::vector<std::string> Sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Runs the program in work_ over trees made in tree_. Put is static and takes a full path, so a
// test can write into either.
class CommandTest : public ::testing::Test {
 protected:
  // Writes bytes to path, making the directories on the way.
  static std::string Put(const std::string &path, const std::string &bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::string Dir(const std::string &name) const {
    std::string path = tree_ / name;
    std::filesystem::create_directories(path);
    return path;
  }
  ToolRun Run(const std::vector<std::string> &args) const { return RunTool(args, work_.path()); }

  TempDir tree_;  // the data trees
  TempDir work_;  // the program's working directory: cache files, .daf
};

TEST_F(CommandTest, ScanPrintsTheRegistryInListOrderAndASummary) {
  // One data file a directory, so that the list order is the order of --data.
  const std::string d1 = Dir("d1"), d2 = Dir("d2"), d3 = Dir("d3");
  // The id is the name up to the first ".", lowered, with "_" turned into "/": voice/en/a. The
  // directories above the file add nothing to it, as sub/deep below shows.
  Put(d1 + "/Voice_EN_A.dat", "a");
  Put(d1 + "/a.hdr", "H1\n");
  Put(d2 + "/sub/deep/Lang_De.DAT", "b");
  // Neither a data nor a header file, so it must appear in neither the entries nor the count.
  Put(d2 + "/readme.txt", "not data");
  Put(d3 + "/My Notes.dat", "c");

  ToolRun run = Run({"scan", "--data", d1, "--data", d2, "--data", d3});
  EXPECT_EQ(run.status, 0) << run.err;
  // The columns are the id, the path and the number of registrations. The space in "my notes" is
  // kept.
  EXPECT_EQ(run.out, "voice/en/a\t" + d1 + "/Voice_EN_A.dat\t1\n" +
                         "lang/de\t" + d2 + "/sub/deep/Lang_De.DAT\t1\n" +
                         "my notes\t" + d3 + "/My Notes.dat\t1\n");
  // Only the times vary from run to run, so the pattern leaves just those open. The 3 header bytes
  // are those of "H1\n".
  EXPECT_TRUE(std::regex_match(
      run.err, std::regex("3 entries, 3 header bytes; start-up [0-9]+ ms wall-clock, [0-9]+ ms CPU\n")))
      << run.err;
}

TEST_F(CommandTest, AScanWritesTheCacheFilesThatALaterStartUpReads) {
  const std::string d1 = Dir("d1"), d2 = Dir("Sound Banks");
  Put(d1 + "/X_Y.dat", "x");
  Put(d1 + "/one.hdr", "AB");
  Put(d2 + "/Z.dat", "z");
  const std::string list = work_ / "files.lst", header = work_ / "broker.hdr";

  ToolRun scan = Run({"--list", list, "scan", "--header", header, "--data", d1, "--data", d2});
  ASSERT_EQ(scan.status, 0) << scan.err;
  EXPECT_EQ(ReadWholeFile(list), "x/y\t" + d1 + "/X_Y.dat\r\nz\t" + d2 + "/Z.dat\r\n");
  EXPECT_EQ(ReadWholeFile(header), "AB");

  // Entries read back from the list file carry no registrations.
  ToolRun again = Run({"scan", "--list", list, "--header", header});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "x/y\t" + d1 + "/X_Y.dat\t0\nz\t" + d2 + "/Z.dat\t0\n");
  ToolRun text = Run({"header", "--list", list, "--header", header});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, "AB");
  EXPECT_EQ(text.err, "");
  ToolRun bytes = Run({"cat", "--list", list, "z"});
  EXPECT_EQ(bytes.out, "z");
}

TEST_F(CommandTest, TuningDirectoriesAddTheirOwnFilesAfterTheRegistry) {
  const std::string data = Dir("data"), t1 = Dir("t1"), t2 = Dir("t2");
  Put(data + "/A.dat", "base");
  Put(t1 + "/A.dat", "tuned");
  Put(t2 + "/B.dat", "b");
  Put(t2 + "/sub/C.dat", "not entered");
  const std::string list = work_ / "files.lst", header = work_ / "broker.hdr";

  ToolRun scan = Run({"scan", "--data", data, "--tuning", t1, "--tuning", t2, "--list", list,
                      "--header", header});
  EXPECT_EQ(scan.status, 0) << scan.err;
  EXPECT_EQ(scan.out, "a\t" + data + "/A.dat\t1\na\t" + t1 + "/A.dat\t1\nb\t" + t2 + "/B.dat\t1\n");
  // The cache files hold the registry of the start-up only.
  EXPECT_EQ(ReadWholeFile(list), "a\t" + data + "/A.dat\r\n");
  // A lookup finds the first registration of an id.
  ToolRun cat = Run({"cat", "--data", data, "--tuning", t1, "a"});
  EXPECT_EQ(cat.out, "base");

  ToolRun refused = Run({"scan", "--data", data, "--check-duplicates", "--tuning", t1});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "hostlayer: a: RC_ID_CONFLICT (0x80000018): a data file here has a broker "
                         "id that is registered under another path; file " + t1 +
                             "/A.dat, already registered under " + data + "/A.dat\n");
}

TEST_F(CommandTest, DuplicateCheckingDecidesWhatOneIdUnderTwoPathsDoes) {
  const std::string d1 = Dir("d1"), d2 = Dir("d2");
  Put(d1 + "/A.dat", "1");
  Put(d2 + "/A.dat", "2");

  // Without --check-duplicates one id may stand for two files, and both are listed.
  ToolRun both = Run({"scan", "--data", d1, "--data", d2});
  EXPECT_EQ(both.out, "a\t" + d1 + "/A.dat\t1\na\t" + d2 + "/A.dat\t1\n");
  // The same file found twice is one entry registered twice.
  ToolRun twice = Run({"scan", "--check-duplicates", "--data", d1, "--data", d1});
  EXPECT_EQ(twice.status, 0) << twice.err;
  // The path is the same both times, so there is no conflict: the count rises to 2 on a single
  // entry.
  EXPECT_EQ(twice.out, "a\t" + d1 + "/A.dat\t2\n");

  ToolRun refused = Run({"scan", "--check-duplicates", "--data", d1, "--data", d2});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  // The code is the one a tuning file gets, but the words differ, as the clash is between data
  // directories. The line names the later file first and the one already registered after it.
  EXPECT_EQ(refused.err, "hostlayer: a: RC_ID_CONFLICT (0x80000018): two data files under the data "
                         "directories have the same broker id; file " + d2 +
                             "/A.dat, already registered under " + d1 + "/A.dat\n");
}

TEST_F(CommandTest, ResolveShowsHowEachNameWouldOpen) {
  const std::string data = Dir("data");
  Put(data + "/Voice_A.dat", "v");
  const std::string prefix31(31, 'p'), prefix32(32, 'p');

  ToolRun run = Run({"resolve", "--data", data, "voice/a", "Voice/A", "disk:/srv/audio/a.pcm",
                     prefix31 + ":x/audio/b.pcm", prefix32 + ":x/audio/b.pcm", "c:/data/x.txt",
                     "disk:audio/a", "base.dat", "file:///srv/u.dat", "http://example.invalid/a",
                     "HTTP://example.invalid/a.dat"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "voice/a\tbroker-id\t" + data + "/Voice_A.dat\n"
                     "disk:/srv/audio/a.pcm\taudio\t/srv/audio/a.pcm\n" +
                     prefix31 + ":x/audio/b.pcm\taudio\tx/audio/b.pcm\n"
                     "c:/data/x.txt\tpath\tc:/data/x.txt\n"
                     "base.dat\tpath\tbase.dat\n"
                     "file:///srv/u.dat\tfile-url\tfile:///srv/u.dat\n"
                     "http://example.invalid/a\tnetwork-url\thttp://example.invalid/a\n"
                     "HTTP://example.invalid/a.dat\tpath\tHTTP://example.invalid/a.dat\n");
  EXPECT_EQ(run.err,
            "hostlayer: Voice/A: RC_NOT_FOUND (0x80000014): no data file is registered under this "
            "id; ids are lower case: did you mean \"voice/a\"?\n"
            "hostlayer: " + prefix32 + ":x/audio/b.pcm: RC_INVALID_ARG (0x80000007): more than 31 "
            "bytes stand before the first \":\"\n"
            "hostlayer: disk:audio/a: RC_NOT_FOUND (0x80000014): no data file is registered under "
            "this id; a name without \".\" is taken for a broker id: an audio reference needs a "
            "\".\" in its source (disk:audio/name.wav)\n");
}

// A URL's password and its query's values are no more shown by resolve
// than by any other output, in text or in JSON.
TEST_F(CommandTest, ResolveShowsNoSecretOfAUrl) {
  const std::string data = Dir("data");
  const char *url = "http://us3r:Pa55w0rd@127.0.0.1:1/x?token=T0KEN";
  ToolRun text = Run({"resolve", "--data", data, url});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, "http://127.0.0.1:1/x?token=...\tnetwork-url\thttp://127.0.0.1:1/x?token=...\n");
  ToolRun json = Run({"resolve", "--json", "--data", data, url, "file://us3r:Pa55w0rd@/srv/a"});
  EXPECT_EQ(json.status, 0) << json.err;
  for (const ToolRun &run : {text, json}) {
    for (const char *secret : {"us3r", "Pa55w0rd", "T0KEN"}) {
      EXPECT_EQ(run.out.find(secret), std::string::npos) << secret << " in " << run.out;
      EXPECT_EQ(run.err.find(secret), std::string::npos) << secret << " in " << run.err;
    }
  }
}

// An id that is registered only in lower case is named in the error line.
TEST_F(CommandTest, AnIdInTheWrongCaseGetsAHint) {
  const std::string data = Dir("data");
  Put(data + "/Voice_A.dat", "v");
  const std::string none = ": RC_NOT_FOUND (0x80000014): no data file is registered under this id";
  const struct {
    const char *name;
    std::string err;
  } cases[] = {
      {"Voice/A", "hostlayer: Voice/A" + none + "; ids are lower case: did you mean \"voice/a\"?\n"},
      {"VOICE/a", "hostlayer: VOICE/a" + none + "; ids are lower case: did you mean \"voice/a\"?\n"},
      {"Voice/B", "hostlayer: Voice/B" + none + "\n"},  // no lowered id either
      {"voice/b", "hostlayer: voice/b" + none + "\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    for (const char *command : {"resolve", "cat"}) {
      ToolRun run = Run({command, "--data", data, c.name});
      EXPECT_EQ(run.status, 1) << command;
      EXPECT_EQ(run.err, c.err) << command;
    }
  }
  ToolRun json = Run({"resolve", "--json", "--data", data, "Voice/A"});
  EXPECT_NE(json.out.find("\"meaning\": \"no data file is registered under this id\", "
                          "\"detail\": \"ids are lower case: did you mean \\\"voice/a\\\"?\"}"),
            std::string::npos)
      << json.out;
}

TEST_F(CommandTest, JsonOutputIsOneDocument) {
  const std::string data = Dir("data");
  // The quote in the file name has to come out escaped in both the id and the path.
  Put(data + "/Q\"uote_A.dat", "q");

  ToolRun scan = Run({"scan", "--json", "--data", data});
  EXPECT_EQ(scan.status, 0) << scan.err;
  EXPECT_EQ(scan.err, "");
  // Replaces the digits after wallMs and cpuMs with N, so that the rest of the document can be
  // compared byte for byte.
  std::string timeless = std::regex_replace(scan.out, std::regex("(Ms\": )[0-9]+"), "$1N");
  EXPECT_EQ(timeless, "{\n  \"entries\": [\n    {\"id\": \"q\\\"uote/a\", \"path\": \"" + data +
                          "/Q\\\"uote_A.dat\", \"refCount\": 1}\n  ],\n  \"headerBytes\": 0,\n"
                          "  \"wallMs\": N,\n  \"cpuMs\": N\n}\n");
  // A scan that finds nothing still succeeds and gives the same fields, with an empty array.
  ToolRun empty = Run({"scan", "--json", "--data", Dir("empty")});
  EXPECT_EQ(std::regex_replace(empty.out, std::regex("(Ms\": )[0-9]+"), "$1N"),
            "{\n  \"entries\": [],\n  \"headerBytes\": 0,\n  \"wallMs\": N,\n  \"cpuMs\": N\n}\n");

  ToolRun resolve = Run({"resolve", "--json", "--data", data, "q\"uote/a", "d:/x/audio/a.pcm",
                         "no/such"});
  EXPECT_EQ(resolve.status, 1);
  // A name that fails keeps its place in the array, with error fields instead of a target. The
  // number is the code in decimal: 0x80000014 is 2147483648 + 20 = 2147483668. Only the audio
  // reference has a prefix field.
  EXPECT_EQ(resolve.out,
            "[\n  {\"name\": \"q\\\"uote/a\", \"kind\": \"broker-id\", \"target\": \"" + data +
                "/Q\\\"uote_A.dat\"},\n"
                "  {\"name\": \"d:/x/audio/a.pcm\", \"kind\": \"audio\", \"prefix\": \"d\", "
                "\"target\": \"/x/audio/a.pcm\"},\n"
                "  {\"name\": \"no/such\", \"kind\": \"broker-id\", \"error\": \"RC_NOT_FOUND\", "
                "\"code\": \"0x80000014\", \"number\": 2147483668, \"meaning\": \"no data file is "
                "registered under this id\"}\n]\n");
  // Unlike a JSON scan that succeeds, a name that fails is also reported on standard error.
  EXPECT_EQ(resolve.err,
            "hostlayer: no/such: RC_NOT_FOUND (0x80000014): no data file is registered under this id\n");
}

TEST_F(CommandTest, CatCopiesTheBytesOfEachKindOfName) {
  const std::string data = Dir("data");
  Put(data + "/Voice_A.dat", "broker bytes\n");
  const std::string audio = Put(tree_ / "audio/a.pcm", std::string("RIFF\0\x01\xff", 7));
  const std::string plain = Put(tree_ / "plain.txt", "path bytes\n");
  const std::string url = Put(tree_ / "u.bin", std::string("url\0bytes", 9));
  hostlayer_test::HttpServer server;
  server.Serve("/remote", 200, "remote bytes");
  ASSERT_TRUE(server.Start());

  ToolRun run = Run({"cat", "--data", data, "voice/a", "disk:" + audio, plain, "file://" + url,
                     server.Url("/remote")});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, std::string("broker bytes\nRIFF\0\x01\xffpath bytes\nurl\0bytesremote bytes",
                                 7 + 13 + 11 + 9 + 12));
  // The audio reference was read through its copy in the working directory.
  EXPECT_EQ(ReadWholeFile(work_ / ".daf"), std::string("RIFF\0\x01\xff", 7));
}

TEST_F(CommandTest, CatReportsEachFailureAndGoesOn) {
  const std::string data = Dir("data");
  Put(data + "/Voice_A.dat", "good");
  // The "." makes the name a path. Without one in the whole name it would be looked up as a broker
  // id and fail in another way.
  const std::string directory = Dir("x.d");
  hostlayer_test::HttpServer server;
  // A 200 answer without a body counts as a failure, unlike an empty file name for which the
  // server has no entry at all, which gets a 404.
  server.Serve("/empty", 200, "");
  ASSERT_TRUE(server.Start());
  const std::string missing = tree_ / "missing.txt";

  // The one name that works stands last, so its bytes appear only if cat goes on after all six
  // failures.
  ToolRun run = Run({"cat", "--data", data, "voice/b", missing, "disk:" + tree_.path() + "/audio/none.pcm",
                     directory, server.Url("/absent"), server.Url("/empty"), "voice/a"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "good");
  // The lines keep the order of the names. For the audio reference the subject is the source path
  // without "disk:". A directory can be opened but not read, hence RC_READ and not RC_FILE_OPEN.
  EXPECT_EQ(run.err,
            "hostlayer: voice/b: RC_NOT_FOUND (0x80000014): no data file is registered under this id\n"
            "hostlayer: " + missing + ": RC_FILE_OPEN (0x80000003): the file could not be opened: "
            "No such file or directory\n"
            "hostlayer: " + tree_.path() + "/audio/none.pcm: RC_FILE_OPEN (0x80000003): the "
            "audio source file could not be opened: No such file or directory\n"
            "hostlayer: " + directory + ": RC_READ (0x80000004): reading the data failed: Is a "
            "directory\n"
            "hostlayer: " + server.Url("/absent") + ": RC_READ (0x80000004): the server answered "
            "with an error status (400 or above); HTTP status 404\n"
            "hostlayer: " + server.Url("/empty") + ": RC_OUT_OF_MEMORY (0x8000000A): the transfer "
            "delivered no data, or memory ran out: the transfer delivered no body\n");
}

TEST_F(CommandTest, AFailedWriteOfTheOutputFailsTheRun) {
  const std::string file = Put(tree_ / "f.txt", "bytes");
  // On Linux a write to /dev/full fails with "No space left on device", which stands in for a full
  // disk. Status 3 keeps such a failure apart from the 1 of a name that fails.
  ToolRun cat = RunTool({"cat", file}, work_.path(), "/dev/full");
  EXPECT_EQ(cat.status, 3);
  EXPECT_EQ(cat.err, "hostlayer: standard output: No space left on device\n");
  ToolRun help = RunTool({"--help"}, work_.path(), "/dev/full");
  EXPECT_EQ(help.status, 3);
  // A failure of the output outranks the problems check found.
  ToolRun check = RunTool({"check", "--data", tree_ / "none"}, work_.path(), "/dev/full");
  EXPECT_EQ(check.status, 3);
  EXPECT_EQ(help.err, "hostlayer: standard output: No space left on device\n");
}

TEST_F(CommandTest, StartUpFailuresNameTheFileOrDirectories) {
  const std::string data = Dir("data");
  Put(data + "/A.dat", "a");
  const std::string malformed = Put(work_ / "bad.lst", "no-separator-here\r\n");
  // The directory does not exist and the scan does not make it, so creating the list file fails.
  const std::string nowhere = tree_ / "no/such/dir/files.lst";
  const std::string odd = Dir("odd");
  Put(odd + "/trail .dat", "t");
  // A line names the file, the code by name and number and its meaning, then the system's reason
  // or further detail where there is one. Standard error is compared whole, so an extra line fails
  // the case too.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"scan", "--list", work_ / "missing.lst"},
       "hostlayer: " + work_ / "missing.lst" +
           ": RC_FILE_OPEN (0x80000003): a cache file could not be opened: No such file or "
           "directory\n"},
      {{"scan", "--list", malformed},
       "hostlayer: " + malformed +
           ": RC_READ (0x80000004): a cache file could not be read whole, or the list file holds "
           "a malformed line; entry 1: a malformed line: no separator, or a path under 2 bytes\n"},
      {{"scan", "--data", data, "--list", nowhere, "--header", work_ / "h.hdr"},
       "hostlayer: " + nowhere +
           ": RC_FILE_OPEN (0x80000003): a cache file could not be created: No such file or "
           "directory\n"},
      {{"scan", "--data", odd, "--list", work_ / "l.lst", "--header", work_ / "h.hdr"},
       "hostlayer: " + odd +
           "/trail .dat: RC_WRITE (0x80000005): the list cache file cannot carry this data file's "
           "name; id \"trail \": the broker id ends with a space (a space before the first \".\" "
           "of the file name)\n"},
  };
  // Standard output must stay empty, so that a caller reading it gets no half-done registry.
  for (const auto &c : cases) {
    ToolRun run = Run(c.args);
    EXPECT_EQ(run.status, 1) << c.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
}

TEST_F(CommandTest, ErrorLinesNameTheFileAndTheSystemsReason) {
  // mkdtemp makes directories of mode 0700, which the unprivileged user could not enter.
  chmod(tree_.path().c_str(), 0755);
  chmod(work_.path().c_str(), 0755);
  const std::string data = Dir("data");
  Put(data + "/A.dat", "a");
  const std::string locked = Put(data + "/broker.hdr", "H");
  // Only the header file is closed: the scan gets into the directory and fails when it opens this
  // one file.
  chmod(locked.c_str(), 0);
  // Root reads the file whatever its mode, so the run drops to an unprivileged user.
  if (RunTool({"--version"}, work_.path(), "", true).status != 0) {
    GTEST_SKIP() << "user 65534 cannot run the built program";
  }
  ToolRun run = RunTool({"scan", "--data", data}, work_.path(), "", true);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "hostlayer: " + locked +
                         ": RC_FILE_OPEN (0x80000003): a header file could not be opened: "
                         "Permission denied\n");

  ToolRun json = RunTool({"scan", "--json", "--data", data}, work_.path(), "", true);
  EXPECT_EQ(json.status, 1);
  // With --json the error is a document on standard output too. Its number is 0x80000003 in
  // decimal, 2147483648 + 3.
  EXPECT_EQ(json.out, "{\n  \"error\": {\"subject\": \"" + locked +
                          "\", \"name\": \"RC_FILE_OPEN\", \"code\": \"0x80000003\", \"number\": "
                          "2147483651, \"meaning\": \"a header file could not be opened\", "
                          "\"reason\": \"Permission denied\"}\n}\n");
}

// The audio copy's line names the copy by its absolute path, wherever the
// program runs.
TEST_F(CommandTest, AFailedAudioCopyNamesTheCopyWhole) {
  const std::string audio = Put(tree_ / "audio/a.pcm", "RIFF");
  ASSERT_EQ(mkdir((work_ / ".daf").c_str(), 0755), 0);  // no file can take its place
  ToolRun run = Run({"cat", "disk:" + audio});
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.err, "hostlayer: " + audio + ": RC_FAILED (0x80000000): copying the audio source "
                     "to the file .daf in the working directory failed; copy " + work_ / ".daf" +
                     ": Is a directory\n");
}

TEST_F(CommandTest, AMissingDataDirectoryIsAWarning) {
  const std::string data = Dir("data");
  Put(data + "/A.dat", "a");
  const std::string none = tree_ / "none";
  // The same missing directory is given as data and as tuning, so two warnings are due that differ
  // in their wording.
  ToolRun run = Run({"scan", "--data", none, "--data", data, "--tuning", none});
  // No cache files are asked for here, so a short registry is only warned about and the run
  // succeeds.
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "a\t" + data + "/A.dat\t1\n");
  // The comparison ends at "1 entry, ", before the times that vary.
  EXPECT_EQ(run.err.rfind("hostlayer: warning: " + none +
                              ": the data directory cannot be opened (No such file or directory); "
                              "nothing is registered from it\n"
                              "hostlayer: warning: " + none +
                              ": the tuning directory cannot be opened (No such file or "
                              "directory); nothing is registered from it\n1 entry, ",
                          0),
            0u)
      << run.err;
}

// A file name may hold any byte: in text it is quoted so that it forges no
// line, column or terminal sequence; in JSON two such names never read the
// same.
TEST_F(CommandTest, NamesWithControlBytesAreQuotedInTextAndKeptInJson) {
  const std::string data = Dir("data");
  // Holds a newline, a tab and a terminal sequence. Written out raw, the first two would break the
  // line and column format of the output.
  const std::string stem = "a\nb\tc\x1b[1m";
  // The two names differ in one byte, 0xff against 0xfe, and neither byte occurs in valid UTF-8.
  Put(data + "/" + stem + "\xff.dat", "1");
  Put(data + "/" + stem + "\xfe.dat", "2");
  // The text form: \n and \t as in C, other bytes as three octal digits, so the escape byte 0x1b
  // becomes \033.
  const std::string quotedStem = "a\\nb\\tc\\033[1m";
  // Builds the line expected for one of the files. Here 0xff is octal 377 and 0xfe octal 376. The
  // id is quoted in the same way as the path.
  auto line = [&](const char *octal) {
    return "\"" + quotedStem + octal + "\"\t\"" + data + "/" + quotedStem + octal + ".dat\"\t1";
  };

  ToolRun scan = Run({"scan", "--data", data});
  EXPECT_EQ(scan.status, 0) << scan.err;
  // The directory may list the two files in either order, so the lines are sorted, which puts \376
  // first.
  EXPECT_EQ(Sorted(Lines(scan.out)), (std::vector<std::string>{line("\\376"), line("\\377")}));

  ToolRun check = Run({"check", "--data", data});
  EXPECT_EQ(check.status, 1);
  std::vector<std::string> problems = Lines(check.out);
  // Exactly two lines also shows that the newline inside the names did not split a problem in two.
  ASSERT_EQ(problems.size(), 2u) << check.out;
  for (const std::string &problem : Sorted(problems)) {
    EXPECT_EQ(problem.rfind("uncacheable-name\t\"" + data + "/" + quotedStem, 0), 0u) << problem;
  }

  for (const char *command : {"scan", "check"}) {
    ToolRun json = Run({command, "--json", "--data", data});
    SCOPED_TRACE(command);
    // Both odd bytes turn into the same replacement character, so this path reads alike for the
    // two files. The pathHex after it is what tells them apart.
    const std::string shown = "\"path\": \"" + data + "/a\\nb\\tc\\u001b[1m\\ufffd.dat\", ";
    EXPECT_NE(json.out.find(shown + "\"pathHex\": \""), std::string::npos) << json.out;
    for (const char *last : {"ff", "fe"}) {
      // The end of the path in hex: 0a 62 09 63 for the newline, b, the tab and c, then 1b 5b 31
      // 6d for the terminal sequence, the byte that differs, and 2e 64 61 74 for ".dat".
      EXPECT_NE(json.out.find("0a620963" "1b5b316d" + std::string(last) + "2e646174\""),
                std::string::npos)
          << json.out;
    }
  }

  // A name from the command line is quoted in an error line just like one found on disk.
  const std::string missing = tree_ / "no\x1b[2Jsuch.txt";
  ToolRun cat = Run({"cat", missing});
  EXPECT_EQ(cat.status, 1);
  EXPECT_EQ(cat.err, "hostlayer: \"" + tree_.path() + "/no\\033[2Jsuch.txt\": RC_FILE_OPEN (0x80000003): "
                     "the file could not be opened: No such file or directory\n");
}

// A directory the scan cannot open would make the registry short: the cache
// files a good scan wrote stay as they were, unless --allow-missing.
TEST_F(CommandTest, AScanThatCannotOpenADirectoryLeavesTheCacheFiles) {
  chmod(tree_.path().c_str(), 0755);
  chmod(work_.path().c_str(), 0755);
  const std::string data = Dir("data");
  Put(data + "/A.dat", "a");
  Put(data + "/sub/B.dat", "b");
  Put(data + "/broker.hdr", "H");
  const std::string list = work_ / "files.lst", header = work_ / "broker.hdr";
  ASSERT_EQ(Run({"scan", "--data", data, "--list", list, "--header", header}).status, 0);
  const std::string goodList = ReadWholeFile(list), goodHeader = ReadWholeFile(header);
  ASSERT_NE(goodList, "");
  chmod(list.c_str(), 0666);  // the unprivileged run may write them
  chmod(header.c_str(), 0666);
  chmod(work_.path().c_str(), 0777);

  const std::string typo = tree_ / "dta";
  // A tree whose last directory's path is longer than the system takes.
  const std::string deep = Dir("deep");
  hostlayer_test::RemovedAtEnd emptied{deep};
  std::vector<std::string> chain;
  for (size_t length = deep.size(); length < PATH_MAX; length += 201) {
    chain.push_back(std::string(200, 'd'));
  }
  ASSERT_TRUE(hostlayer_test::MakeChain(deep, chain, true));
  const struct {
    const char *name;
    std::vector<std::string> dirs;
    bool unprivileged;
  } cases[] = {
      {"a mistyped data directory", {"--data", typo}, false},
      {"a mistyped data directory beside a good one", {"--data", data, "--data", typo}, false},
      {"a mistyped tuning directory", {"--data", data, "--tuning", typo}, false},
      {"an unreadable subdirectory", {"--data", data}, true},
      {"a subdirectory whose path is too long", {"--data", deep}, false},
  };
  const bool canDrop = RunTool({"--version"}, work_.path(), "", true).status == 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.unprivileged && !canDrop) continue;
    if (c.unprivileged) chmod((data + "/sub").c_str(), 0);
    std::vector<std::string> args = {"scan", "--list", list, "--header", header};
    args.insert(args.end(), c.dirs.begin(), c.dirs.end());
    ToolRun run = RunTool(args, work_.path(), "", c.unprivileged);
    chmod((data + "/sub").c_str(), 0755);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("hostlayer: warning: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("hostlayer: 1 directory could not be opened, so the cache files are "
                           "left as they were (--allow-missing writes them all the same)\n"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(ReadWholeFile(list), goodList);
    EXPECT_EQ(ReadWholeFile(header), goodHeader);
  }
  if (canDrop) {
    chmod((data + "/sub").c_str(), 0);
    ToolRun sub = RunTool({"scan", "--data", data}, work_.path(), "", true);
    chmod((data + "/sub").c_str(), 0755);
    EXPECT_EQ(sub.status, 0);
    EXPECT_NE(sub.err.find("hostlayer: warning: " + data + "/sub: the subdirectory cannot be "
                           "opened (Permission denied); nothing under it is registered\n"),
              std::string::npos)
        << sub.err;
  }

  ToolRun allowed = Run({"scan", "--allow-missing", "--data", typo, "--list", list, "--header", header});
  EXPECT_EQ(allowed.status, 0) << allowed.err;
  EXPECT_EQ(ReadWholeFile(list), "");
  EXPECT_EQ(ReadWholeFile(header), "");
}

TEST_F(CommandTest, VerboseShowsTheLayersTrace) {
  const std::string data = Dir("data");
  const std::string file = Put(data + "/Voice_A.dat", "v");
  ToolRun run = Run({"-v", "cat", "--data", data, "voice/a", "voice/b"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "v");
  const std::string settings =
      "hostlayer trace: hostlayer_urlstream_Initialize settings connect_timeout=30 "
      "stall_timeout=60 follow=0 max_bytes=0 ca_file=\"(system)\" ca_path=\"(system)\" "
      "proxy=\"(environment)\"\n";
  EXPECT_EQ(run.err,
            settings +
            "hostlayer trace: hostlayer_datastream_Open open name=\"voice/a\" kind=\"broker-id\" "
            "target=\"" + file + "\"\n"
            "hostlayer trace: hostlayer_datastream_Open RC_NOT_FOUND name=\"voice/b\" "
            "kind=\"broker-id\" mode=\"rb\"\n"
            "hostlayer: voice/b: RC_NOT_FOUND (0x80000014): no data file is registered under this "
            "id\n");
  // Without -v the lines stay inside the program, or go where the person's
  // own HOSTLAYER_TRACE says.
  ToolRun quiet = Run({"cat", "--data", data, "voice/a"});
  EXPECT_EQ(quiet.err, "");
  const std::string own = work_ / "own.log";
  setenv("HOSTLAYER_TRACE", own.c_str(), 1);
  ToolRun passed = Run({"cat", "--data", data, "voice/b"});
  unsetenv("HOSTLAYER_TRACE");
  EXPECT_EQ(passed.err, "hostlayer: voice/b: RC_NOT_FOUND (0x80000014): no data file is registered "
                        "under this id\n");
  EXPECT_EQ(ReadWholeFile(own), settings +
                            "hostlayer trace: hostlayer_datastream_Open RC_NOT_FOUND name=\"voice/b\" "
                            "kind=\"broker-id\" mode=\"rb\"\n");
}

TEST_F(CommandTest, UsageErrorsExitTwoWithAHint) {
  // Once the command is known, the hint names that command's help; without a valid start it names
  // the general one. A header cache file alone is refused, because a start-up from cache files
  // needs the list too.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, "hostlayer: no command given\nTry 'hostlayer --help'.\n"},
      {{"--bogus", "scan"}, "hostlayer: unknown option '--bogus'\nTry 'hostlayer --help'.\n"},
      {{"resolve"}, "hostlayer: 'resolve' needs at least one name\nTry 'hostlayer resolve --help'.\n"},
      {{"scan"},
       "hostlayer: 'scan' has nothing to work on: give --data, --list or --tuning\n"
       "Try 'hostlayer scan --help'.\n"},
      {{"check"},
       "hostlayer: 'check' has nothing to work on: give --data, --list or --tuning\n"
       "Try 'hostlayer check --help'.\n"},
      {{"header", "--header", "h"},
       "hostlayer: --header needs --list when no --data is given\nTry 'hostlayer header --help'.\n"},
  };
  for (const auto &c : cases) {
    ToolRun run = Run(c.args);
    // Status 2 sets a wrong command line apart from the 1 of a run that failed.
    EXPECT_EQ(run.status, 2) << c.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
}

TEST_F(CommandTest, HelpAndVersion) {
  ToolRun version = Run({"--version"});
  EXPECT_EQ(version.status, 0);
  // The version macro is joined to the text around it by the compiler, so it must be a string
  // literal.
  EXPECT_EQ(version.out, "hostlayer " HOSTLAYER_TOOL_VERSION "\n");
  ToolRun help = Run({"--help"});
  EXPECT_EQ(help.status, 0);
  // Only the start of the help is compared, so the text below the usage line can change freely.
  EXPECT_EQ(help.out.rfind("usage: hostlayer [OPTIONS] COMMAND [NAME...]\n", 0), 0u) << help.out;
  // A command's help comes before the checks of its names.
  for (const char *command : {"scan", "header", "resolve", "cat", "check"}) {
    ToolRun run = Run({command, "--help"});
    EXPECT_EQ(run.status, 0) << command;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out.rfind(std::string("usage: hostlayer ") + command + " [START-UP OPTIONS]", 0), 0u)
        << run.out;
  }
}

TEST_F(CommandTest, TheSampleDataShowsEachFeature) {
  const std::string sample = std::string(HOSTLAYER_SOURCE_DIR) + "/examples/data";
  const std::string base = sample + "/base", tuning = sample + "/tuning";
  ToolRun scan = Run({"scan", "--data", base, "--tuning", tuning});
  ASSERT_EQ(scan.status, 0) << scan.err;
  std::vector<std::string> lines = Lines(scan.out);
  ASSERT_EQ(lines.size(), 7u) << scan.out;
  EXPECT_EQ(Sorted({lines.begin(), lines.begin() + 5}),
            (std::vector<std::string>{
                "lang/de\t" + base + "/Lang/Lang_DE.dat\t1",
                "music/theme/a\t" + base + "/Lang/Deep/Music_Theme_A.dat\t1",
                "sfx/door slam\t" + base + "/Sound Banks/Sfx_Door Slam.dat\t1",
                "voice/en/base\t" + base + "/Voice_EN_Base.dat\t1",
                "voice/en/farewell\t" + base + "/voice_en_farewell.dat\t1",
            }));
  EXPECT_EQ(Sorted({lines.begin() + 5, lines.end()}),
            (std::vector<std::string>{"tuning/gain\t" + tuning + "/Tuning_Gain.dat\t1",
                                      "voice/en/base\t" + tuning + "/Voice_EN_Base.dat\t1"}));

  // The two header files, in the order the scan met them.
  const std::string broker = ReadWholeFile(base + "/broker.hdr");
  const std::string banks = ReadWholeFile(base + "/Sound Banks/banks.hdr");
  ToolRun header = Run({"header", "--data", base});
  EXPECT_TRUE(header.out == broker + banks || header.out == banks + broker) << header.out;

  ToolRun cat = Run({"cat", "--data", base, "--tuning", tuning, "voice/en/base", "tuning/gain",
                     "disk:" + sample + "/audio/chime.wav"});
  EXPECT_EQ(cat.status, 0) << cat.err;
  EXPECT_EQ(cat.out, ReadWholeFile(base + "/Voice_EN_Base.dat") + ReadWholeFile(tuning + "/Tuning_Gain.dat") +
                         ReadWholeFile(sample + "/audio/chime.wav"));
  EXPECT_EQ(ReadWholeFile(sample + "/audio/chime.wav").substr(0, 4), "RIFF");
}

}  // namespace
}  // namespace tools_test
