// The trace channel: one line for each kind of cause, naming the function,
// the code, the file, id or URL and the system's reason; nothing written,
// allocated or changed when it is off; no change of result or errno when on.
#include "core/trace.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "hostlayer.h"
#include "support/alloc_control.h"
#include "support/deep_tree.h"
#include "support/http_server.h"
#include "support/read_file.h"
#include "support/start_up.h"

namespace hostlayer_test {
namespace {

std::vector<std::string> LinesOf(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// The line of the URL settings that every start-up writes while the channel
// is on, with no HOSTLAYER_URL_* variable set.
const char kUrlSettingsLine[] =
    "hostlayer trace: hostlayer_urlstream_Initialize settings connect_timeout=30 "
    "stall_timeout=60 follow=0 max_bytes=0 ca_file=\"(system)\" ca_path=\"(system)\" "
    "proxy=\"(environment)\"";

class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tracePath_ = tree_ / "trace.log";
    setenv("HOSTLAYER_TRACE", tracePath_.c_str(), 1);
    unsetenv("HOSTLAYER_TRACE_OPENS");
  }
  void TearDown() override {
    unsetenv("HOSTLAYER_TRACE");
    unsetenv("HOSTLAYER_TRACE_OPENS");
  }

  std::vector<std::string> TraceLines() const {
    std::string text;  // no file: no line
    ReadWholeFile(tracePath_, &text);
    return LinesOf(text);
  }

  // Starts the layer into *set.
  static ResultCode Start(InterfaceSet *set, std::vector<const char *> dirs,
                          const char *list = nullptr, const char *header = nullptr,
                          uint32_t flags = 0) {
    InstallInfo info = MakeInstallInfo(dirs.empty() ? nullptr : dirs.data(),
                                       static_cast<uint16_t>(dirs.size()), header, list, flags);
    memset(set, 0, sizeof *set);
    return hostlayer_GetInterfaces(set, &info);
  }

  // A start-up of the layer; the set is released again on success.
  static ResultCode StartUp(std::vector<const char *> dirs, const char *list, const char *header,
                            uint32_t flags = 0) {
    InterfaceSet set;
    ResultCode rc = Start(&set, dirs, list, header, flags);
    if (rc == RC_OK) hostlayer_ReleaseInterfaces(&set);
    return rc;
  }

  // Opens name through the data stream table of a layer with an empty
  // registry, and closes it again.
  static ResultCode OpenName(const std::string &name) {
    InterfaceSet set;
    if (Start(&set, {}) != RC_OK) return RC_FAILED;
    DataStream *stream = nullptr;
    ResultCode rc = set.dataStreamInterface->Open(set.dataHandle, set.heapHandle, name.c_str(),
                                                  "rb", &stream);
    if (rc == RC_OK) set.dataStreamInterface->Close(stream);
    hostlayer_ReleaseInterfaces(&set);
    return rc;
  }

  TempDir tree_;
  std::string tracePath_;
};

TEST_F(TraceTest, EachKindOfCauseGivesItsLine) {
  HttpServer server;
  server.Serve("/absent", 404, "gone");
  ASSERT_TRUE(server.Start());
  const std::string d1 = tree_.MakeDir("d1"), d2 = tree_.MakeDir("d2");
  tree_.Write("d1/A.dat", "1");
  tree_.Write("d2/A.dat", "2");
  const std::string odd = tree_.MakeDir("odd");
  tree_.Write("odd/trail .dat", "t");
  const std::string tabbed = tree_.MakeDir("tabbed");
  tree_.Write("tabbed/x\tname.dat", "t");
  const std::string missing = tree_ / "missing.txt";
  const std::string nowhere = tree_ / "no/such/files.lst";
  const std::string header = tree_ / "broker.hdr", list = tree_ / "files.lst";
  const std::string malformed = tree_.Write("bad.lst", "no-separator\r\n");
  const std::string url404 = server.Url("/absent");
  const std::string work = tree_.MakeDir("work");
  tree_.MakeDir("work/.daf");
  tree_.MakeDir("audio");
  const std::string chime = tree_.Write("audio/chime.wav", "RIFF");
  // A subdirectory whose path is one byte too long for the system.
  const std::string deep = tree_.MakeDir("deep");
  RemovedAtEnd emptied{deep};
  std::vector<std::string> chain;
  std::string tooLong = deep;
  while (tooLong.size() + 201 < PATH_MAX) {
    chain.push_back(std::string(200, 'd'));
    tooLong += "/" + chain.back();
  }
  chain.push_back(std::string(PATH_MAX - tooLong.size() - 1, 'e'));
  tooLong += "/" + chain.back();
  ASSERT_EQ(tooLong.size(), size_t(PATH_MAX));
  ASSERT_TRUE(MakeChain(deep, chain));

  const struct {
    const char *cause;
    std::function<ResultCode()> run;
    ResultCode expected;
    std::string line;  // the line the cause must give, whole
  } cases[] = {
      {"file",
       [&] {
         FILE *file = nullptr;
         return hostlayer_file_Open(nullptr, nullptr, missing.c_str(), "rb", &file);
       },
       RC_FILE_OPEN,
       "hostlayer trace: hostlayer_file_Open RC_FILE_OPEN path=\"" + missing +
           "\" reason=\"No such file or directory\""},
      {"directory (absorbed: the scan succeeds)",
       [&] { return StartUp({(tree_ / "nodir").c_str()}, nullptr, nullptr); }, RC_OK,
       "hostlayer trace: hostlayer_FindFiles RC_NOT_FOUND dir=\"" + tree_ / "nodir" +
           "\" reason=\"No such file or directory\""},
      {"directory whose path is too long (absorbed: the scan succeeds)",
       [&] { return StartUp({deep.c_str()}, nullptr, nullptr); }, RC_OK,
       "hostlayer trace: hostlayer_FindFiles RC_NOT_FOUND dir=\"" + tooLong +
           "\" reason=\"File name too long\""},
      {"a scan given one cache path names the one left out",
       [&] { return StartUp({d1.c_str()}, list.c_str(), nullptr); }, RC_INVALID_ARG,
       "hostlayer trace: hostlayer_data_StoreDataFiles RC_INVALID_ARG cache=\"" + list +
           "\" reason=\"headerFilePath is null but listFilePath is given: a scan writes both "
           "cache files or neither\""},
      {"the audio copy, named by its absolute path",
       [&]() -> ResultCode {
         // A directory where the copy goes cannot be replaced by it.
         char previous[PATH_MAX];
         if (getcwd(previous, sizeof previous) == nullptr || chdir(work.c_str()) != 0) {
           return RC_OK;
         }
         ResultCode rc = OpenName("disk:" + chime);
         EXPECT_EQ(chdir(previous), 0);
         return rc;
       },
       RC_FAILED,
       "hostlayer trace: hostlayer_localstream_Open RC_FAILED path=\"" + chime + "\" copy=\"" +
           work + "/.daf\" reason=\""},
      {"cache file that cannot be created",
       [&] { return StartUp({d1.c_str()}, nowhere.c_str(), header.c_str()); }, RC_FILE_OPEN,
       "hostlayer trace: hostlayer_data_StoreDataFiles RC_FILE_OPEN cache=\"" + nowhere +
           "\" reason=\"No such file or directory\""},
      {"cache file with a malformed line",
       [&] { return StartUp({}, malformed.c_str(), nullptr); }, RC_READ,
       "hostlayer trace: hostlayer_ParseListFile RC_READ cache=\"" + malformed +
           "\" entry=1 reason=\"a malformed line: no separator, or a path under 2 bytes\""},
      {"id conflict",
       [&] {
         return StartUp({d1.c_str(), d2.c_str()}, nullptr, nullptr, INSTALL_FLAG_CHECK_DUPLICATES);
       },
       RC_ID_CONFLICT,
       "hostlayer trace: hostlayer_AddFileToFileList RC_ID_CONFLICT id=\"a\" path=\"" + d2 +
           "/A.dat\" registered=\"" + d1 + "/A.dat\""},
      {"URL status", [&] { return OpenName(url404); }, RC_READ,
       "hostlayer trace: hostlayer_urlstream_Open RC_READ url=\"" + url404 + "\" status=404"},
      {"libcurl's reason, without the URL's user and password",
       [&] { return OpenName("http://user:secret@127.0.0.1:1/x"); }, RC_SYSTEM,
       "hostlayer trace: hostlayer_urlstream_Open RC_SYSTEM url=\"http://127.0.0.1:1/x\" curl=7 "
       "reason=\"Failed to connect to 127.0.0.1 port 1 after"},
      {"a URL's query and fragment keep their keys only",
       [&] { return OpenName("http://127.0.0.1:1/x?token=secret&flag&k=secret#secret"); },
       RC_SYSTEM,
       "hostlayer trace: hostlayer_urlstream_Open RC_SYSTEM url=\"http://127.0.0.1:1/x?token=...&"
       "flag&k=...#...\" curl=7 "},
      {"name the list file cannot carry",
       [&] { return StartUp({odd.c_str()}, list.c_str(), header.c_str()); }, RC_WRITE,
       "hostlayer trace: hostlayer_data_StoreDataFiles RC_WRITE path=\"" + odd +
           "/trail .dat\" id=\"trail \" reason=\"the broker id ends with a space (a space before "
           "the first \\\".\\\" of the file name)\""},
      {"control bytes escaped, one line a failure",
       [&] { return StartUp({tabbed.c_str()}, list.c_str(), header.c_str()); }, RC_WRITE,
       "hostlayer trace: hostlayer_data_StoreDataFiles RC_WRITE path=\"" + tabbed +
           "/x\\x09name.dat\" id=\"x\\x09name\" reason=\"the broker id holds a TAB\""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.cause);
    remove(tracePath_.c_str());
    EXPECT_EQ(c.run(), c.expected);
    std::vector<std::string> lines = TraceLines();
    bool found = false;
    for (const std::string &line : lines) found = found || line.rfind(c.line, 0) == 0;
    std::string all;
    for (const std::string &line : lines) all += line + "\n";
    EXPECT_TRUE(found) << "wanted a line starting\n" << c.line << "\ngot\n" << all;
    EXPECT_EQ(all.find("secret"), std::string::npos) << all;
  }
}

TEST_F(TraceTest, AStartUpFailureEndsWithTheEntryPointsLine) {
  const std::string missing = tree_ / "missing.lst";
  EXPECT_EQ(StartUp({}, missing.c_str(), nullptr), RC_FILE_OPEN);
  EXPECT_EQ(TraceLines(), (std::vector<std::string>{
                              kUrlSettingsLine,
                              "hostlayer trace: hostlayer_ParseListFile RC_FILE_OPEN cache=\"" + missing +
                                  "\" reason=\"No such file or directory\"",
                              "hostlayer trace: hostlayer_GetInterfaces RC_FILE_OPEN"}));
}

TEST_F(TraceTest, OpensAreTracedOnlyWhenAsked) {
  const std::string data = tree_.MakeDir("data");
  const std::string file = tree_.Write("data/Voice_A.dat", "v");
  InterfaceSet set;
  ASSERT_EQ(Start(&set, {data.c_str()}), RC_OK);
  auto open = [&](const char *name) {
    DataStream *stream = nullptr;
    ASSERT_EQ(set.dataStreamInterface->Open(set.dataHandle, set.heapHandle, name, "rb", &stream),
              RC_OK);
    set.dataStreamInterface->Close(stream);
  };
  open("voice/a");
  EXPECT_EQ(TraceLines(), std::vector<std::string>{kUrlSettingsLine});
  setenv("HOSTLAYER_TRACE_OPENS", "1", 1);
  open("voice/a");
  open(file.c_str());
  hostlayer_ReleaseInterfaces(&set);
  EXPECT_EQ(TraceLines(), (std::vector<std::string>{
                              kUrlSettingsLine,
                              "hostlayer trace: hostlayer_datastream_Open open name=\"voice/a\" "
                              "kind=\"broker-id\" target=\"" + file + "\"",
                              "hostlayer trace: hostlayer_datastream_Open open name=\"" + file +
                                  "\" kind=\"path\" target=\"" + file + "\""}));
}

TEST_F(TraceTest, StandardErrorIsATarget) {
  const std::string missing = tree_ / "missing.txt";
  const std::string captured = tree_ / "stderr";
  setenv("HOSTLAYER_TRACE", "-", 1);
  fflush(stderr);
  int saved = dup(STDERR_FILENO);
  int into = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(into, 0);
  dup2(into, STDERR_FILENO);
  close(into);
  FILE *file = nullptr;
  ResultCode rc = hostlayer_file_Open(nullptr, nullptr, missing.c_str(), "rb", &file);
  dup2(saved, STDERR_FILENO);
  close(saved);
  EXPECT_EQ(rc, RC_FILE_OPEN);
  EXPECT_EQ(ReadWholeFile(captured), "hostlayer trace: hostlayer_file_Open RC_FILE_OPEN path=\"" + missing +
                      "\" reason=\"No such file or directory\"\n");
}

// Two processes that trace to one file at once: every line, short or many
// pages long, arrives whole. The file the channel creates is its owner's only.
TEST_F(TraceTest, LinesOfProcessesSharingAFileNeverMix) {
  const mode_t savedMask = umask(0);
  const std::vector<size_t> lengths = {10, 900, 1100, 5000, 70000};
  auto pathOf = [&](char letter, size_t length) {
    return tree_.path() + "/" + std::string(length, letter);
  };
  std::vector<pid_t> children;
  for (char letter : {'a', 'b'}) {
    pid_t child = fork();
    if (child == 0) {
      for (int round = 0; round < 100; ++round) {
        for (size_t length : lengths) {
          FILE *file = nullptr;
          hostlayer_file_Open(nullptr, nullptr, pathOf(letter, length).c_str(), "rb", &file);
        }
      }
      _exit(0);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  umask(savedMask);
  struct stat info;
  ASSERT_EQ(stat(tracePath_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::vector<std::string> lines = TraceLines();
  EXPECT_EQ(lines.size(), 2 * 100 * lengths.size());
  size_t whole = 0;
  for (const std::string &line : lines) {
    for (char letter : {'a', 'b'}) {
      for (size_t length : lengths) {
        const std::string path = pathOf(letter, length);
        const std::string reason = length > 255 ? "File name too long" : "No such file or directory";
        if (line == "hostlayer trace: hostlayer_file_Open RC_FILE_OPEN path=\"" + path +
                        "\" reason=\"" + reason + "\"") {
          ++whole;
        }
      }
    }
  }
  EXPECT_EQ(whole, lines.size());
}

// Where no pages can be had for a long line (the address space is spent), the
// line is cut at a fixed length and says so, still in one write.
TEST_F(TraceTest, ALineWithoutRoomIsCutAndMarked) {
  const std::string path = tree_.path() + "/" + std::string(200000, 'c');
  pid_t child = fork();
  if (child == 0) {
    long pages = 0;
    FILE *statm = fopen("/proc/self/statm", "r");
    if (statm == nullptr || fscanf(statm, "%ld", &pages) != 1) _exit(2);
    fclose(statm);
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max =
        static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + 32 * 1024;
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
    FILE *file = nullptr;
    hostlayer_file_Open(nullptr, nullptr, path.c_str(), "rb", &file);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  std::vector<std::string> lines = TraceLines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string marker = " [line cut]";
  EXPECT_EQ(lines[0].size() + 1, 1024u);
  EXPECT_EQ(lines[0].rfind("hostlayer trace: hostlayer_file_Open RC_FILE_OPEN path=\"" +
                               tree_.path() + "/ccc", 0),
            0u);
  EXPECT_EQ(lines[0].substr(lines[0].size() - marker.size()), marker);
}

// A FIFO nobody reads is not waited for, and a pipe nobody reads any more
// does not kill the process.
TEST_F(TraceTest, ATargetNobodyReadsLosesTheLineOnly) {
  const std::string missing = tree_ / "missing.txt";
  const std::string fifo = tree_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  FILE *file = nullptr;
  setenv("HOSTLAYER_TRACE", fifo.c_str(), 1);
  EXPECT_EQ(hostlayer_file_Open(nullptr, nullptr, missing.c_str(), "rb", &file), RC_FILE_OPEN);

  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  close(ends[0]);
  fflush(stderr);
  int saved = dup(STDERR_FILENO);
  dup2(ends[1], STDERR_FILENO);
  close(ends[1]);
  setenv("HOSTLAYER_TRACE", "-", 1);
  errno = 0;
  ResultCode rc = hostlayer_file_Open(nullptr, nullptr, missing.c_str(), "rb", &file);
  int error = errno;
  dup2(saved, STDERR_FILENO);
  close(saved);
  EXPECT_EQ(rc, RC_FILE_OPEN);
  EXPECT_EQ(error, ENOENT);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

// Unset, nothing is written; set, a failing call keeps its code and errno
// and allocates exactly as without the channel, also when the target cannot
// be opened.
TEST_F(TraceTest, TheChannelChangesNoResultErrnoOrAllocation) {
  const std::string missing = tree_ / "missing.txt";
  struct Outcome {
    ResultCode rc;
    int error;
    long allocations;
  };
  auto failingOpen = [&] {
    FILE *file = nullptr;
    ArmAllocationFailure(LONG_MAX);
    errno = 0;
    ResultCode rc = hostlayer_file_Open(nullptr, nullptr, missing.c_str(), "rb", &file);
    int error = errno;
    long allocations = AllocationsSinceArm();
    DisarmAllocationFailure();
    return Outcome{rc, error, allocations};
  };
  unsetenv("HOSTLAYER_TRACE");
  Outcome off = failingOpen();
  EXPECT_FALSE(Exists(tracePath_));
  setenv("HOSTLAYER_TRACE", tracePath_.c_str(), 1);
  Outcome on = failingOpen();
  EXPECT_EQ(TraceLines().size(), 1u);
  setenv("HOSTLAYER_TRACE", tree_.path().c_str(), 1);  // a directory: the line is lost
  Outcome lost = failingOpen();
  for (const Outcome &outcome : {on, lost}) {
    EXPECT_EQ(outcome.rc, off.rc);
    EXPECT_EQ(outcome.error, ENOENT);
    EXPECT_EQ(outcome.error, off.error);
    if (AllocationControlAvailable()) EXPECT_EQ(outcome.allocations, off.allocations);
  }
}

}  // namespace
}  // namespace hostlayer_test
