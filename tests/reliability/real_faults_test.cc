// Real faults and big inputs, through the layer as an engine uses it: a full
// disk under every write path, HTTP servers that fail part-way, links that
// loop or lead nowhere in a scanned tree, a very deep tree, a registry of
// 100,000 entries through the cache files, and a 64 MiB download.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hostlayer.h"
#include "reliability/reliability_support.h"
#include "support/descriptors.h"
#include "support/alloc_control.h"
#include "support/cache_pairs.h"
#include "support/child_process.h"
#include "support/http_server.h"
#include "support/start_up.h"
#include "support/file_size_cap.h"
#include "support/mounts.h"

namespace hostlayer_test {
namespace {

// Fills the file system holding dir until a write fails with ENOSPC.
void FillUntilFull(const std::string &dir) {
  FILE *filler = fopen((dir + "/filler").c_str(), "wb");
  ASSERT_NE(filler, nullptr);
  setvbuf(filler, nullptr, _IONBF, 0);
  char block[1024] = {};
  while (fwrite(block, 1, sizeof block, filler) == sizeof block) {
  }
  while (fwrite(block, 1, 1, filler) == 1) {
  }
  fclose(filler);
}

struct EntryText {
  std::string id, path;
  bool operator==(const EntryText &other) const { return id == other.id && path == other.path; }
};

std::vector<EntryText> Entries(const DataClass *data) {
  std::vector<EntryText> entries;
  for (const FileEntry *entry = data->fileList; entry != nullptr; entry = entry->next)
    entries.push_back({entry->brokerId, entry->fullPath});
  return entries;
}

// A start-up by scan of dirs that writes both cache files, then a start-up
// from those files, with the registry each one gave.
struct RoundTrip {
  ResultCode scan = RC_OK, cached = RC_OK;
  std::vector<EntryText> scanned, reloaded;
};

RoundTrip ScanThenReload(const std::vector<std::string> &dirs, const std::string &header,
                         const std::string &list) {
  RoundTrip trip;
  std::vector<const char *> paths;
  for (const std::string &dir : dirs) paths.push_back(dir.c_str());
  ScopedLayer scan(MakeInstallInfo(paths.data(), static_cast<uint16_t>(paths.size()),
                                   header.c_str(), list.c_str()));
  trip.scan = scan.rc();
  if (trip.scan != RC_OK) return trip;
  trip.scanned = Entries(scan.data());
  scan.Release();
  ScopedLayer cached(MakeInstallInfo(nullptr, 0, header.c_str(), list.c_str()));
  trip.cached = cached.rc();
  if (trip.cached != RC_OK) return trip;
  trip.reloaded = Entries(cached.data());
  return trip;
}

class RealFaults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { WarmUpProcess(); }
  void SetUp() override { liveBefore_ = LiveBlocks(); }
  void TearDown() override {
    // A failure or a skip keeps its message allocated, so only a test that
    // passed can be measured.
    if (AllocationControlAvailable() && !HasFailure() && !IsSkipped())
      EXPECT_EQ(LiveBlocks(), liveBefore_) << "blocks left allocated";
  }

  ScratchTree tree_;
  long liveBefore_ = 0;
};

// ---- A full disk ------------------------------------------------------------

// Each cache file is written whole or not at all: a failed start-up leaves
// the files of the previous start-up as they were and no temporary file.
TEST_F(RealFaults, FullTmpfsUnderTheCacheFiles) {
  tree_.Write("data/broker.hdr", "HEADER;");
  tree_.Write("data/voice_a.dat", "a");
  std::string cacheDir = tree_.MakeDir("cache");
  SmallTmpfs tmpfs(cacheDir, "64k");
  if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  std::string dataDir = tree_.Path("data"), header = cacheDir + "/broker.hdr",
              list = cacheDir + "/files.lst";
  const char *paths[] = {dataDir.c_str()};
  InstallInfo info = MakeInstallInfo(paths, 1, header.c_str(), list.c_str());

  ASSERT_EQ(StartAndRelease(info), RC_OK);
  const std::string oldHeader = ReadWholeFile(header), oldList = ReadWholeFile(list);
  ASSERT_EQ(oldHeader, "HEADER;");

  FillUntilFull(cacheDir);
  tree_.Write("data/more.hdr", std::string(8192, 'h'));
  tree_.Write("data/voice_b.dat", "b");
  ScopedLayer full(info);
  ResultCode rc = full.rc();
  EXPECT_TRUE(CodeIn(rc, {RC_WRITE, RC_FILE_CLOSE, RC_FILE_OPEN})) << CodeText(rc);
  EXPECT_EQ(full.data(), nullptr);
  EXPECT_EQ(ReadWholeFile(header), oldHeader);
  EXPECT_EQ(ReadWholeFile(list), oldList);
  std::vector<std::string> names = NamesIn(cacheDir);
  EXPECT_EQ(names.size(), 3u) << "a temporary file stayed behind";
}

// A lowered file-size limit fails the header file or, with a small header
// and a long list, the list file: either way both old files stay.
TEST_F(RealFaults, FileSizeLimitUnderEachCacheFile) {
  std::string dataDir = tree_.MakeDir("data"), header = tree_.Path("broker.hdr"),
              list = tree_.Path("files.lst");
  const char *paths[] = {dataDir.c_str()};
  InstallInfo info = MakeInstallInfo(paths, 1, header.c_str(), list.c_str());
  tree_.Write("broker.hdr", "old header");
  tree_.Write("files.lst", "old/list\t/old/list.dat\r\n");

  struct Case {
    const char *what;
    size_t headerBytes;
    int dataFiles;
  };
  for (const Case &c : {Case{"header over the limit", 3000, 1}, Case{"list over the limit", 10, 60}}) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dataDir);
    tree_.Write("data/broker.hdr", std::string(c.headerBytes, 'h'));
    for (int i = 0; i < c.dataFiles; ++i)
      tree_.Write("data/a_rather_long_data_file_name_" + std::to_string(i) + ".dat", "x");
    const std::string oldHeader = ReadWholeFile(header), oldList = ReadWholeFile(list);

    InterfaceSet set;
    memset(&set, 0, sizeof set);
    ResultCode rc;
    {
      FileSizeCap limit(1024);
      rc = hostlayer_GetInterfaces(&set, &info);
    }
    EXPECT_TRUE(CodeIn(rc, {RC_WRITE, RC_FILE_CLOSE})) << CodeText(rc);
    EXPECT_EQ(set.dataHandle, nullptr);
    EXPECT_EQ(ReadWholeFile(header), oldHeader);
    EXPECT_EQ(ReadWholeFile(list), oldList);
    EXPECT_EQ(NamesIn(tree_.root()).size(), 3u) << "a temporary file stayed behind";
  }
}

// The audio copy: a write that fails leaves RC_FAILED, no stream, the
// previous copy whole and no temporary file.
TEST_F(RealFaults, FileSizeLimitUnderTheAudioCopy) {
  std::string small = tree_.Write("audio/small.pcm", "small copy");
  std::string big = tree_.Write("audio/big.pcm", Bytes(8192, 9));
  ScopedLayer layer(MakeInstallInfo());
  ASSERT_EQ(layer.rc(), RC_OK);
  InterfaceSet &set = layer.set();
  const IDataStream *table = set.dataStreamInterface;

  DataStream *stream = nullptr;
  ASSERT_EQ(table->Open(set.dataHandle, nullptr, ("disk:" + small).c_str(), "rb", &stream), RC_OK);
  table->Close(stream);
  ASSERT_EQ(ReadWholeFile(tree_.Path(".daf")), "small copy");

  ResultCode rc;
  stream = reinterpret_cast<DataStream *>(1);
  {
    FileSizeCap limit(1024);
    rc = table->Open(set.dataHandle, nullptr, ("disk:" + big).c_str(), "rb", &stream);
  }
  EXPECT_EQ(rc, RC_FAILED) << CodeText(rc);
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(ReadWholeFile(tree_.Path(".daf")), "small copy");
  for (const std::string &name : NamesIn(tree_.root()))
    EXPECT_TRUE(name == ".daf" || name == "audio") << name << " stayed behind";
}

// A stream opened for writing through the table on a full file system: a
// write bigger than the stdio buffer comes back short and leaves the error
// flag set.
TEST_F(RealFaults, FullTmpfsUnderAStreamOpenedForWriting) {
  std::string dir = tree_.MakeDir("full");
  SmallTmpfs tmpfs(dir, "64k");
  if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  FillUntilFull(dir);
  ScopedLayer layer(MakeInstallInfo());
  ASSERT_EQ(layer.rc(), RC_OK);
  InterfaceSet &set = layer.set();
  const IDataStream *table = set.dataStreamInterface;
  DataStream *stream = nullptr;
  ASSERT_EQ(table->Open(set.dataHandle, nullptr, (dir + "/out.bin").c_str(), "wb", &stream), RC_OK);
  std::vector<char> bytes(1 << 16, 'w');
  EXPECT_LT(table->Write(bytes.data(), 1, static_cast<uint32_t>(bytes.size()), stream), bytes.size());
  EXPECT_EQ(table->Error(stream), RC_READ);
  EXPECT_EQ(table->Close(stream), RC_OK);
}

// /dev/full for the file primitives: a small write is buffered and the
// flush or the close reports it; a write bigger than the buffer comes back
// short.
TEST_F(RealFaults, DevFullUnderTheFilePrimitives) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full here";
  FILE *file = nullptr;
  ASSERT_EQ(hostlayer_file_Open(nullptr, nullptr, "/dev/full", "wb", &file), RC_OK);
  EXPECT_EQ(hostlayer_file_Write("0123456789", 1, 10, file), 10u);
  EXPECT_EQ(hostlayer_file_Flush(file), RC_WRITE);
  hostlayer_file_Close(file);

  ASSERT_EQ(hostlayer_file_OpenUTF8(nullptr, nullptr, "/dev/full", "wb", &file), RC_OK);
  EXPECT_EQ(hostlayer_file_Write("0123456789", 1, 10, file), 10u);
  EXPECT_EQ(hostlayer_file_Close(file), RC_FILE_CLOSE);

  std::vector<char> big(1 << 20, 'x');
  ASSERT_EQ(hostlayer_file_Open(nullptr, nullptr, "/dev/full", "wb", &file), RC_OK);
  EXPECT_LT(hostlayer_file_Write(big.data(), 1, static_cast<uint32_t>(big.size()), file), big.size());
  hostlayer_file_Close(file);
}

// ---- Out of file descriptors ----------------------------------------------

// A subdirectory that cannot be opened for want of a descriptor is not a
// missing directory: the start-up must not succeed without its files, and the
// cache files of the previous start-up stay as they were.
TEST_F(RealFaults, DescriptorLimitDuringTheScan) {
  tree_.Write("data/voice_a.dat", "a");
  tree_.Write("data/sub/voice_b.dat", "b");
  std::string data = tree_.Path("data"), header = tree_.Path("broker.hdr"), list = tree_.Path("files.lst");
  const char *paths[] = {data.c_str()};
  InstallInfo info = MakeInstallInfo(paths, 1, header.c_str(), list.c_str());
  ASSERT_EQ(StartAndRelease(info), RC_OK);
  const std::string oldList = ReadWholeFile(list);

  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit lowered = saved;
  lowered.rlim_cur = LimitLeaving(1);  // the data directory opens, its subdirectory does not
  InterfaceSet set;
  memset(&set, 0, sizeof set);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  ResultCode rc = hostlayer_GetInterfaces(&set, &info);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  if (rc == RC_OK) {
    EXPECT_EQ(Entries(set.dataHandle).size(), 2u) << "the start-up succeeded without the subdirectory";
    hostlayer_ReleaseInterfaces(&set);
  }
  EXPECT_EQ(ReadWholeFile(list), oldList);
}

// ---- HTTP servers that fail ------------------------------------------------

TEST_F(RealFaults, HttpFailuresCacheNothingAndDownloadAgain) {
  HttpServer server;
  server.ServeTruncated("/reset", 100000, 30000, HttpServer::Ending::kReset);
  server.ServeTruncated("/short", 100000, 30000, HttpServer::Ending::kClose);
  server.Serve("/error", 500, "internal error");
  ASSERT_TRUE(server.Start());
  ScopedLayer layer(MakeInstallInfo());
  ASSERT_EQ(layer.rc(), RC_OK);
  InterfaceSet &set = layer.set();
  const IDataStream *table = set.dataStreamInterface;
  const UrlContentCache *cache = set.dataHandle->urlStreamClass->cache;

  struct Case {
    const char *path;
    ResultCode expected;
  };
  for (const Case &c : {Case{"/reset", RC_SYSTEM}, Case{"/short", RC_SYSTEM}, Case{"/error", RC_READ}}) {
    SCOPED_TRACE(c.path);
    for (int attempt = 1; attempt <= 2; ++attempt) {
      DataStream *stream = reinterpret_cast<DataStream *>(1);
      EXPECT_EQ(table->Open(set.dataHandle, nullptr, server.Url(c.path).c_str(), "rb", &stream),
                c.expected);
      EXPECT_EQ(stream, nullptr);
      EXPECT_EQ(cache->head, nullptr);
      EXPECT_EQ(cache->nodeCount, 0);
      // Nothing was cached, so the second open asks the server again.
      EXPECT_EQ(server.Requests(c.path), attempt);
    }
  }
}

// ---- Links in a scanned tree -----------------------------------------------

// A link back to a parent is not walked again, links that loop among
// themselves or lead nowhere are not directories, and a dangling link named
// like a data file is registered by its name and then fails to open.
TEST_F(RealFaults, SymbolicLinkLoopsAndDanglingLinksInAScan) {
  tree_.Write("data/voice_a.dat", "voice a");
  tree_.Write("data/sub/voice_b.dat", "voice b");
  std::string data = tree_.Path("data");
  ASSERT_EQ(symlink(data.c_str(), tree_.Path("data/sub/back").c_str()), 0);
  ASSERT_EQ(symlink("cycle_b", tree_.Path("data/cycle_a").c_str()), 0);
  ASSERT_EQ(symlink("cycle_a", tree_.Path("data/cycle_b").c_str()), 0);
  ASSERT_EQ(symlink("/nonexistent/target.dat", tree_.Path("data/gone.dat").c_str()), 0);
  std::string header = tree_.Path("broker.hdr"), list = tree_.Path("files.lst");
  const char *paths[] = {data.c_str()};

  for (uint32_t flags : {INSTALL_FLAG_CHECK_DUPLICATES, 0u}) {
    SCOPED_TRACE(flags != 0 ? "duplicate checking on" : "duplicate checking off");
    ScopedLayer layer(MakeInstallInfo(paths, 1, header.c_str(), list.c_str(), flags));
    ASSERT_EQ(layer.rc(), RC_OK);
    InterfaceSet &set = layer.set();
    std::vector<std::string> ids;
    for (const EntryText &entry : Entries(set.dataHandle)) ids.push_back(entry.id);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"gone", "voice/a", "voice/b"}));

    const IDataStream *table = set.dataStreamInterface;
    DataStream *stream = reinterpret_cast<DataStream *>(1);
    EXPECT_EQ(table->Open(set.dataHandle, nullptr, "gone", "rb", &stream), RC_FILE_OPEN);
    EXPECT_EQ(stream, nullptr);
    ASSERT_EQ(table->Open(set.dataHandle, nullptr, "voice/b", "rb", &stream), RC_OK);
    char bytes[16] = {};
    EXPECT_EQ(table->Read(bytes, 1, sizeof bytes, stream), 7);
    EXPECT_STREQ(bytes, "voice b");
    table->Close(stream);
  }

  // A header file that cannot be opened ends the start-up.
  ASSERT_EQ(symlink("/nonexistent/x.hdr", tree_.Path("data/x.hdr").c_str()), 0);
  ScopedLayer layer(MakeInstallInfo(paths, 1, header.c_str(), list.c_str()));
  EXPECT_EQ(layer.rc(), RC_FILE_OPEN);
  EXPECT_EQ(layer.data(), nullptr);
}

// ---- Cache files under writes that go wrong ---------------------------------

// A cache file mounted from a 16 KiB tmpfs that cannot hold its new text is
// copied into place, and that fails before the commit is decided (the room
// is reserved first), also where the other file (the list, hard-linked) is
// copied into place too. Either way both old files stay byte for byte, the
// trace names the real reason, and the next start-up reads the old
// registry whole.
TEST_F(RealFaults, ACacheFileMountedFromAFullTmpfsKeepsTheOldPair) {
  struct Case {
    const char *what;
    bool listMounted;  // else the header is
    bool listLinked;   // another hard link: the list is written in place
  } cases[] = {
      {"the list file mounted", true, false},
      {"the header file mounted", false, false},
      {"the header file mounted, the list written in place before it", false, true},
  };
  std::string trace = tree_.Path("trace.log");
  int index = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string base = tree_.MakeDir("case" + std::to_string(index++));
    tree_.Write("data-old/broker.hdr", "OLD HEADER;");
    for (int i = 0; i < 20; ++i) tree_.Write("data-old/old_" + std::to_string(i) + ".dat", "o");
    tree_.Write("data-new/broker.hdr", std::string(20000, 'h'));
    for (int i = 0; i < 400; ++i)
      tree_.Write("data-new/a_rather_long_new_data_file_name_" + std::to_string(i) + ".dat", "n");
    std::string cache = base + "/cache", header = cache + "/broker.hdr", list = cache + "/files.lst";
    ASSERT_TRUE(std::filesystem::create_directory(cache));
    RoundTrip before = ScanThenReload({tree_.Path("data-old")}, header, list);
    ASSERT_EQ(before.scan, RC_OK);
    const std::string oldHeader = ReadWholeFile(header), oldList = ReadWholeFile(list);
    if (c.listLinked) ASSERT_EQ(link(list.c_str(), (list + ".link").c_str()), 0);

    std::string spare = base + "/spare", mountedPath = c.listMounted ? list : header;
    ASSERT_TRUE(std::filesystem::create_directory(spare));
    SmallTmpfs tmpfs(spare, "16k");
    if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    std::filesystem::copy_file(mountedPath, spare + "/file");
    BindMount mounted(spare + "/file", mountedPath);
    if (!mounted.mounted()) GTEST_SKIP() << "cannot bind-mount a file here";

    remove(trace.c_str());
    std::string dataNew = tree_.Path("data-new");
    const char *paths[] = {dataNew.c_str()};
    InstallInfo info = MakeInstallInfo(paths, 1, header.c_str(), list.c_str());
    // In a child, whose environment (setenv keeps what it allocates) and
    // failed start-up stay out of this process.
    uint32_t rc = InChild([&] {
      setenv("HOSTLAYER_TRACE", trace.c_str(), 1);
      InterfaceSet set;
      memset(&set, 0, sizeof set);
      return hostlayer_GetInterfaces(&set, &info);
    });
    EXPECT_EQ(rc, RC_WRITE) << CodeText(rc);
    EXPECT_EQ(ReadWholeFile(header), oldHeader);
    EXPECT_EQ(ReadWholeFile(list), oldList);
    if (c.listLinked) EXPECT_EQ(ReadWholeFile(list + ".link"), oldList);
    std::vector<std::string> names = NamesIn(cache);
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected = {"broker.hdr", "files.lst"};
    if (c.listLinked) expected.push_back("files.lst.link");
    EXPECT_EQ(names, expected) << "a staging file stayed behind";
    EXPECT_NE(ReadWholeFile(trace).find("hostlayer_data_StoreDataFiles RC_WRITE cache=\"" +
                                        mountedPath + "\" reason=\"No space left on device\""),
              std::string::npos)
        << ReadWholeFile(trace);

    InstallInfo cached = MakeInstallInfo(nullptr, 0, header.c_str(), list.c_str());
    InterfaceSet set;
    memset(&set, 0, sizeof set);
    ASSERT_EQ(hostlayer_GetInterfaces(&set, &cached), RC_OK);
    EXPECT_TRUE(Entries(set.dataHandle) == before.scanned) << "not the old registry whole";
    EXPECT_STREQ(set.dataHandle->brokerHeader, "OLD HEADER;");
    hostlayer_ReleaseInterfaces(&set);
  }
}

constexpr int kStoresInTurn = 6;

using hostlayer_test::StorePair;
using hostlayer_test::StoreOfPair;

int StoreOfStartUp(const std::string &header, const std::string &list) {
  return hostlayer_test::StoreOfStartUp(header, list, kStoresInTurn);
}

// A writer killed (SIGKILL) at random moments of repeated stores: after
// every kill a start-up from the cache files reads one store's pair, whole,
// whatever moment of the commit the kill cut, and nothing but the staging
// files under their fixed hidden names and the commit marker stands beside
// the two files; the next store finishes or removes them.
TEST_F(RealFaults, AWriterKilledAtRandomMomentsLeavesOneWholePair) {
  std::string dir = tree_.MakeDir("cache"), header = dir + "/broker.hdr", list = dir + "/files.lst";
  const std::set<std::string> known = {"broker.hdr", "files.lst", ".broker.hdr.pending~",
                                       ".files.lst.pending~", ".files.lst.commit~",
                                       ".files.lst.commit~~"};
  ASSERT_EQ(StorePair(0, header, list), RC_OK);
  const int rounds = UnderValgrind() ? 15 : 300;
  std::mt19937 random(20261226);
  int cutCommits = 0;  // kills that left a decided commit for the next store
  for (int round = 0; round < rounds; ++round) {
    pid_t child = fork();
    if (child == 0) {
      for (int k = 1;; k = k % (kStoresInTurn - 1) + 1) StorePair(k, header, list);
    }
    ASSERT_GT(child, 0);
    const unsigned spanUs = UnderValgrind() ? 200000 : 8000;
    std::this_thread::sleep_for(std::chrono::microseconds(random() % spanUs));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);

    std::string strays;
    for (const std::string &name : NamesIn(dir)) {
      if (known.count(name) == 0) strays += " " + name;
      if (name == ".files.lst.commit~") ++cutCommits;
    }
    EXPECT_EQ(strays, "") << "round " << round << " left files behind";
    EXPECT_GE(StoreOfStartUp(header, list), 0) << "round " << round << ": not one store's pair";
  }
  printf("%d kills, %d inside a decided commit\n", rounds, cutCommits);
  ASSERT_EQ(StorePair(1, header, list), RC_OK);
  std::vector<std::string> names = NamesIn(dir);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"broker.hdr", "files.lst"}));
}

// Start-ups from the cache files while another process stores pair after
// pair on them: every start-up reads one store's pair, never half a commit.
TEST_F(RealFaults, AStartUpDuringALiveWritersCommitsReadsOnePair) {
  std::string dir = tree_.MakeDir("cache"), header = dir + "/broker.hdr", list = dir + "/files.lst";
  ASSERT_EQ(StorePair(0, header, list), RC_OK);
  // Start-ups meet the writer between its commits as well as inside them,
  // from its first store on.
  pid_t writer = hostlayer_test::StartStoringWriter(header, list, kStoresInTurn, 500);
  ASSERT_GT(writer, 0) << "the writer never stored";
  const int rounds = UnderValgrind() ? 20 : 400;
  std::set<int> seen;
  int failed = 0, mixed = 0;
  for (int round = 0; round < rounds; ++round) {
    int k = StoreOfStartUp(header, list);
    failed += k == -2 ? 1 : 0;
    mixed += k == -1 ? 1 : 0;
    seen.insert(k);
  }
  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);
  EXPECT_EQ(failed, 0) << "start-ups that failed";
  EXPECT_EQ(mixed, 0) << "start-ups that read a mixed pair";
  EXPECT_GT(seen.size(), 1u) << "the writer never stored while the start-ups ran";
}

// Two processes storing different pairs on the same paths, many rounds:
// after each store the files (read by a start-up) are one pair.
TEST_F(RealFaults, TwoProcessesStoringTheSamePathsLeaveOnePair) {
  std::string dir = tree_.MakeDir("cache");
  const int rounds = UnderValgrind() ? 10 : 150;
  const std::string spellings[2] = {dir, dir};
  EXPECT_EQ(hostlayer_test::TwoWritersInTurn(spellings, [] {}, rounds, kStoresInTurn),
            (std::vector<uint32_t>{0, 0}))
      << "stores that failed or pairs that were mixed";
  std::vector<std::string> names = NamesIn(dir);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"h", "l"}));
}

// ---- Names the list file cannot carry ---------------------------------------

// A file name may hold any byte but "/" and NUL, and the list file separates
// its fields with TAB and its lines with LF, and drops the spaces before the
// TAB. A scan that registers such a
// name must not leave cache files that read back to other entries: either
// the start-up that writes them fails, or the start-up from them gives the
// same registry.
TEST_F(RealFaults, NamesWithSeparatorsSurviveTheCacheFiles) {
  // The last name starts with U+FEFF, whose bytes are the byte-order mark
  // that the reader skips at the start of the file.
  for (const char *name : {"tab\there.dat", "line\nfeed.dat", "carriage\rreturn.dat", "space here.dat",
                           "trailing space .dat", "\xEF\xBB\xBFmarked.dat"}) {
    SCOPED_TRACE(name);
    std::filesystem::remove_all(tree_.Path("data"));
    tree_.Write(std::string("data/") + name, "odd name");
    tree_.Write("data/plain.dat", "plain");
    RoundTrip trip = ScanThenReload({tree_.Path("data")}, tree_.Path("broker.hdr"), tree_.Path("files.lst"));
    if (trip.scan != RC_OK) {  // refused to write what it cannot read back
      EXPECT_EQ(trip.scan, RC_WRITE) << CodeText(trip.scan);
      continue;
    }
    EXPECT_EQ(trip.cached, RC_OK) << "the cache files written by the scan do not read back: "
                                  << CodeText(trip.cached);
    EXPECT_TRUE(trip.reloaded == trip.scanned) << "the cache files read back to other entries";
  }
}

// A hidden data file has an empty id, and a name may begin with a space or a
// CR. On any line but the first, the list file's reader skips the blanks and
// line ends before an entry, so such an id must still come back as it was
// written, or not be written at all.
TEST_F(RealFaults, EmptyIdsAndLeadingSpacesSurviveTheCacheFiles) {
  for (const char *name : {".hidden.dat", " leading.dat", "\rcarriage.dat"}) {
    SCOPED_TRACE(name);
    std::filesystem::remove_all(tree_.Path("first"));
    std::filesystem::remove_all(tree_.Path("second"));
    tree_.Write("first/plain.dat", "plain");
    tree_.Write(std::string("second/") + name, "odd");
    // Two scan paths fix the order: the odd entry is the second line.
    RoundTrip trip = ScanThenReload({tree_.Path("first"), tree_.Path("second")},
                                    tree_.Path("broker.hdr"), tree_.Path("files.lst"));
    if (trip.scan != RC_OK) {  // refused to write what it cannot read back
      EXPECT_EQ(trip.scan, RC_WRITE) << CodeText(trip.scan);
      continue;
    }
    ASSERT_EQ(trip.scanned.size(), 2u);
    EXPECT_EQ(trip.cached, RC_OK) << "the cache files written by the scan do not read back: "
                                  << CodeText(trip.cached);
    EXPECT_TRUE(trip.reloaded == trip.scanned)
        << "read back as \"" << (trip.reloaded.size() == 2 ? trip.reloaded[1].id : "?") << "\"";
  }
}

// A cache path that names a directory opens for reading on this platform
// and reads as nothing; a start-up from it must not pass for one from an
// empty registry.
TEST_F(RealFaults, CacheFilePathsThatAreDirectories) {
  tree_.Write("data/voice_a.dat", "a");
  std::string data = tree_.Path("data"), header = tree_.Path("broker.hdr"), list = tree_.Path("files.lst");
  const char *paths[] = {data.c_str()};
  InstallInfo scan = MakeInstallInfo(paths, 1, header.c_str(), list.c_str());
  ASSERT_EQ(StartAndRelease(scan), RC_OK);

  std::string directory = tree_.MakeDir("not-a-file");
  struct Case {
    const std::string *header, *list;
  };
  for (const Case &c : {Case{&header, &directory}, Case{&directory, &list}}) {
    SCOPED_TRACE(c.list == &directory ? "list path" : "header path");
    ScopedLayer cached(MakeInstallInfo(nullptr, 0, c.header->c_str(), c.list->c_str()));
    EXPECT_NE(cached.rc(), RC_OK) << "a directory read as an empty cache file";
  }
}

// ---- Files that are no regular file, or too big --------------------------------

// Lets a read that waits on a FIFO go on after a while, by opening the FIFO
// for writing and closing it again, and tells whether it had to.
class FifoWatchdog {
 public:
  explicit FifoWatchdog(const std::string &fifo)
      : thread_([this, fifo] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (done_.wait_for(lock, std::chrono::seconds(3), [this] { return finished_; })) return;
          waited_ = true;
          int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
          if (writer >= 0) close(writer);
        }) {}
  // True when the call under watch had to be let go.
  bool Finish() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      finished_ = true;
    }
    done_.notify_one();
    thread_.join();
    return waited_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  bool waited_ = false;
  std::thread thread_;
};

// Every file the layer reads by itself (the two cache files at start-up, a
// header file that a scan meets, an audio reference's source, the file that
// hostlayer_CheckFileExists looks at), met as something it cannot read
// whole: none is waited on, and none passes for an empty file.
TEST_F(RealFaults, FilesTheLayerReadsThatAreNoRegularFileOrTooBig) {
  struct Kind {
    const char *what;
    std::function<void(const std::string &)> make;
    // For the list file, the header file, the scan's header and the audio
    // source; a directory named like a header file is walked as a directory.
    ResultCode list, header, scanned, audio;
  };
  const Kind kinds[] = {
      {"a FIFO without a writer", [](auto &p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); },
       RC_FILE_OPEN, RC_FILE_OPEN, RC_FILE_OPEN, RC_FAILED},
      {"a device", [](auto &p) { ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); }, RC_FILE_OPEN,
       RC_FILE_OPEN, RC_FILE_OPEN, RC_FAILED},
      {"a directory", [](auto &p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); }, RC_FILE_OPEN,
       RC_FILE_OPEN, RC_OK, RC_FAILED},
      {"a sparse file of 3 GiB", [](auto &p) {
         FILE *file = fopen(p.c_str(), "wb");
         ASSERT_NE(file, nullptr);
         fclose(file);
         ASSERT_EQ(truncate(p.c_str(), int64_t{3} << 30), 0);
       }, RC_READ, RC_READ, RC_READ, RC_FAILED},
  };
  std::string data = tree_.MakeDir("audio"), odd = tree_.Path("audio/odd.hdr");
  std::string list = tree_.Write("files.lst", "a\t/p/a.dat\r\n"), header = tree_.Write("broker.hdr", "H");
  for (const Kind &kind : kinds) {
    SCOPED_TRACE(kind.what);
    std::filesystem::remove_all(odd);
    kind.make(odd);
    FifoWatchdog watchdog(odd);

    struct Start {
      const char *what;
      const char **paths;
      uint16_t pathCount;
      const char *header, *list;
      ResultCode expected;
    };
    const char *paths[] = {data.c_str()};
    for (const Start &start : {Start{"list file", nullptr, 0, header.c_str(), odd.c_str(), kind.list},
                               Start{"header file", nullptr, 0, odd.c_str(), list.c_str(), kind.header},
                               Start{"scanned header", paths, 1, nullptr, nullptr, kind.scanned}}) {
      ResultCode rc = StartAndRelease(
          MakeInstallInfo(start.paths, start.pathCount, start.header, start.list));
      EXPECT_EQ(rc, start.expected) << start.what << ": " << CodeText(rc);
    }

    ScopedLayer layer(MakeInstallInfo());
    ASSERT_EQ(layer.rc(), RC_OK);
    InterfaceSet &set = layer.set();
    DataStream *stream = reinterpret_cast<DataStream *>(1);
    ResultCode rc = set.dataStreamInterface->Open(set.dataHandle, nullptr, ("disk:" + odd).c_str(),
                                                  "rb", &stream);
    EXPECT_EQ(rc, kind.audio) << "audio source: " << CodeText(rc);
    EXPECT_EQ(stream, nullptr);
    if (rc == RC_OK) set.dataStreamInterface->Close(stream);
    EXPECT_EQ(hostlayer_CheckFileExists(set.dataHandle, nullptr, odd.c_str()), 0);
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(odd))) << "deleted";
    EXPECT_FALSE(watchdog.Finish()) << "a read waited on the FIFO";
  }
}

// ---- Big inputs ---------------------------------------------------------------

// 200 nested directories, a data file at every tenth level, scanned, saved,
// read back and opened from the bottom.
TEST_F(RealFaults, TreeTwoHundredLevelsDeep) {
  std::string relative = "data";
  std::vector<std::string> expected;
  for (int level = 1; level <= 200; ++level) {
    relative += "/d";
    if (level % 10 == 0) {
      tree_.Write(relative + "/level_" + std::to_string(level) + ".dat", "level " + std::to_string(level));
      expected.push_back("level/" + std::to_string(level));
    }
  }
  std::string data = tree_.Path("data"), header = tree_.Path("broker.hdr"), list = tree_.Path("files.lst");
  const char *paths[] = {data.c_str()};
  ScopedLayer scan(MakeInstallInfo(paths, 1, header.c_str(), list.c_str(), INSTALL_FLAG_CHECK_DUPLICATES));
  ASSERT_EQ(scan.rc(), RC_OK);
  std::vector<EntryText> scanned = Entries(scan.data());
  scan.Release();
  // Within a level the enumeration decides whether the file or the next
  // level comes first, so only the set of ids is fixed.
  std::vector<std::string> ids;
  for (const EntryText &entry : scanned) ids.push_back(entry.id);
  std::sort(ids.begin(), ids.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ids, expected);

  ScopedLayer cached(MakeInstallInfo(nullptr, 0, header.c_str(), list.c_str()));
  ASSERT_EQ(cached.rc(), RC_OK);
  InterfaceSet &set = cached.set();
  EXPECT_EQ(Entries(set.dataHandle), scanned);
  DataStream *stream = nullptr;
  ASSERT_EQ(set.dataStreamInterface->Open(set.dataHandle, nullptr, "level/200", "rb", &stream), RC_OK);
  char bytes[16] = {};
  EXPECT_EQ(set.dataStreamInterface->Read(bytes, 1, sizeof bytes, stream), 9);
  EXPECT_STREQ(bytes, "level 200");
  set.dataStreamInterface->Close(stream);
}

// 100,000 data files in 100 directories: the scan, the cache files and the
// start-up from them give the same ids and paths in the same order.
TEST_F(RealFaults, ScanAndCacheRoundTripOfOneHundredThousandEntries) {
  SKIP_UNDER_VALGRIND();
  constexpr int kDirectories = 100, kFilesEach = 1000;
  for (int d = 0; d < kDirectories; ++d) {
    std::string dir = tree_.MakeDir("data/dir" + std::to_string(d));
    for (int f = 0; f < kFilesEach; ++f) {
      std::string path = dir + "/f" + std::to_string(d) + "_" + std::to_string(f) + ".dat";
      FILE *file = fopen(path.c_str(), "wb");
      ASSERT_NE(file, nullptr) << path;
      fclose(file);
    }
  }
  std::string data = tree_.Path("data"), header = tree_.Path("broker.hdr"), list = tree_.Path("files.lst");
  const char *paths[] = {data.c_str()};
  InstallInfo scan = MakeInstallInfo(paths, 1, header.c_str(), list.c_str());
  InterfaceSet set;
  memset(&set, 0, sizeof set);
  auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(hostlayer_GetInterfaces(&set, &scan), RC_OK);
  auto scannedAt = std::chrono::steady_clock::now();
  std::vector<EntryText> scanned = Entries(set.dataHandle);
  hostlayer_ReleaseInterfaces(&set);
  ASSERT_EQ(scanned.size(), static_cast<size_t>(kDirectories * kFilesEach));

  InstallInfo cached = MakeInstallInfo(nullptr, 0, header.c_str(), list.c_str());
  memset(&set, 0, sizeof set);
  auto readStarted = std::chrono::steady_clock::now();
  ASSERT_EQ(hostlayer_GetInterfaces(&set, &cached), RC_OK);
  auto readAt = std::chrono::steady_clock::now();
  std::vector<EntryText> reloaded = Entries(set.dataHandle);
  hostlayer_ReleaseInterfaces(&set);
  EXPECT_TRUE(reloaded == scanned) << "the registry read back differs from the scanned one";
  using ms = std::chrono::milliseconds;
  printf("[   BIG    ] 100,000 entries: scan and save %lld ms, start-up from the cache files %lld ms\n",
         static_cast<long long>(std::chrono::duration_cast<ms>(scannedAt - started).count()),
         static_cast<long long>(std::chrono::duration_cast<ms>(readAt - readStarted).count()));
  fflush(stdout);
}

// A 64 MiB audio source is copied in a process whose address space has
// room for a small part of it only: the copy streams through the file
// system and never needs a block of the source's size.
TEST_F(RealFaults, SixtyFourMebibyteAudioCopyInBoundedMemory) {
  SKIP_UNDER_VALGRIND();
  if (UnderAddressSanitizer()) GTEST_SKIP() << "the sanitizer reserves the address space it needs";
  constexpr size_t kSize = 64u << 20;
  const std::string bytes = Bytes(kSize, 4);
  std::string source = tree_.Write("audio/big.pcm", bytes);
  ScopedLayer layer(MakeInstallInfo());
  ASSERT_EQ(layer.rc(), RC_OK);
  InterfaceSet &set = layer.set();
  uint32_t rc = InChild([&]() -> uint32_t {
    // Room for 16 MiB more than the process holds now.
    FILE *statm = fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (statm == nullptr || fscanf(statm, "%lu", &pages) != 1) return 1;
    fclose(statm);
    rlim_t room = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (16u << 20);
    struct rlimit limit = {room, room};
    if (setrlimit(RLIMIT_AS, &limit) != 0) return 2;
    DataStream *stream = nullptr;
    ResultCode opened = set.dataStreamInterface->Open(set.dataHandle, nullptr,
                                                      ("disk:" + source).c_str(), "rb", &stream);
    if (opened != RC_OK) return opened;
    uint32_t size = set.dataStreamInterface->GetSize(stream);
    set.dataStreamInterface->Close(stream);
    return size == kSize ? RC_OK : 3;
  });
  EXPECT_EQ(rc, RC_OK) << CodeText(rc);
  EXPECT_TRUE(ReadWholeFile(tree_.Path(".daf")) == bytes) << "the copy differs from its source";
}

// 64 MiB downloaded and read back byte for byte, in blocks and after seeks.
TEST_F(RealFaults, SixtyFourMebibyteUrlBody) {
  SKIP_UNDER_VALGRIND();
  // The body grows by one reallocation per block received; the sanitizer's
  // allocator copies on every one of them, so it gets an eighth of the body.
  const uint32_t kSize = UnderAddressSanitizer() ? 8u << 20 : 64u << 20;
  HttpServer server;
  server.ServeGenerated("/big", kSize);
  ASSERT_TRUE(server.Start());
  ScopedLayer layer(MakeInstallInfo());
  ASSERT_EQ(layer.rc(), RC_OK);
  InterfaceSet &set = layer.set();
  const IDataStream *table = set.dataStreamInterface;
  DataStream *stream = nullptr;
  ASSERT_EQ(table->Open(set.dataHandle, nullptr, server.Url("/big").c_str(), "rb", &stream), RC_OK);
  EXPECT_EQ(table->GetSize(stream), kSize);

  const std::string expected = HttpServer::Pattern(kSize);
  std::vector<char> block(1 << 20);
  uint32_t position = 0;
  bool same = true;
  while (true) {
    int32_t got = table->Read(block.data(), 1, static_cast<uint32_t>(block.size()), stream);
    if (got <= 0) break;
    same = same && memcmp(block.data(), expected.data() + position, static_cast<size_t>(got)) == 0;
    position += static_cast<uint32_t>(got);
  }
  EXPECT_EQ(position, kSize);
  EXPECT_TRUE(same) << "the body read back differs from what was sent";

  ASSERT_EQ(table->Seek(stream, 4097, 2, -1), RC_OK);
  ASSERT_EQ(table->Read(block.data(), 1, 4097, stream), 4097);
  EXPECT_EQ(memcmp(block.data(), expected.data() + kSize - 4097, 4097), 0);
  EXPECT_EQ(server.Requests("/big"), 1);
  table->Close(stream);
}

}  // namespace
}  // namespace hostlayer_test
