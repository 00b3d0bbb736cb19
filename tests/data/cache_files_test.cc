// The registry cache files: exact bytes written, the list reader's rules on
// hand-written files, and writes that fail or go through links and devices
// without leaving a damaged or temporary file behind.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "data/registry_support.h"
#include "registry/registry.h"
#include "support/read_file.h"
#include "support/temp_dir.h"
#include "hostlayer.h"
#include "support/alloc_control.h"
#include "support/child_process.h"
#include "support/mounts.h"
#include "support/privileges.h"

namespace {

using hostlayer_test::ReadWholeFile;
using hostlayer_test::TempDir;
using registry_test::Entries;
using registry_test::EntriesOf;
using registry_test::SortedNames;
using Names = std::vector<std::string>;

// A chain of entries over strings the test keeps.
class Chain {
 public:
  explicit Chain(const Entries &entries) : strings_(entries), entries_(entries.size()) {
    for (size_t i = 0; i < strings_.size(); ++i) {
      entries_[i].brokerId = &strings_[i].first[0];
      entries_[i].fullPath = &strings_[i].second[0];
      entries_[i].next = i + 1 < strings_.size() ? &entries_[i + 1] : nullptr;
    }
  }
  FileEntry *head() { return entries_.empty() ? nullptr : &entries_[0]; }

 private:
  Entries strings_;
  std::vector<FileEntry> entries_;
};

// A chain or text made by the layer, released with it.
struct Loaded {
  FileEntry *list = nullptr;
  char *text = nullptr;
  ~Loaded() { hostlayer_FreeFiles(nullptr, text, list); }
};

ResultCode Store(const char *header, FileEntry *list, const std::string &headerPath,
                 const std::string &listPath) {
  return hostlayer_data_StoreDataFiles(header, list, nullptr, nullptr, headerPath.c_str(),
                                       listPath.c_str());
}

ResultCode ParseList(const std::string &path, FileEntry **link) {
  return hostlayer_ParseListFile(nullptr, nullptr, path.c_str(), link);
}

ResultCode ReadHeader(const std::string &path, char **out) {
  return hostlayer_GetBinaryBrokerFile(nullptr, nullptr, path.c_str(), out);
}

TEST(CacheFiles, WritesExactBytesAndReadsThemBack) {
  TempDir dir;
  Chain chain({{"voice/a", "/d/voice_a.dat"}, {"x", "/d/x.dat"}, {"my voice", "/d/My Voice.dat"}});
  mode_t oldMask = umask(022);
  ResultCode rc = Store("HEAD\ntext", chain.head(), dir / "cache.hdr", dir / "cache.lst");
  umask(oldMask);
  ASSERT_EQ(rc, RC_OK);
  EXPECT_EQ(ReadWholeFile(dir / "cache.hdr"), "HEAD\ntext");
  EXPECT_EQ(ReadWholeFile(dir / "cache.lst"),
            "voice/a\t/d/voice_a.dat\r\nx\t/d/x.dat\r\nmy voice\t/d/My Voice.dat\r\n");
  EXPECT_EQ(SortedNames(dir.path()), (Names{"cache.hdr", "cache.lst"}));
  struct stat info;
  ASSERT_EQ(stat((dir / "cache.lst").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);

  // Read back behind an entry already listed; an id with a space stays whole.
  Loaded loaded;
  ASSERT_EQ(ParseList(dir / "x.lst", &loaded.list), RC_FILE_OPEN);
  EXPECT_EQ(loaded.list, nullptr);
  dir.Write("first.lst", "first\t/f/first.dat");
  ASSERT_EQ(ParseList(dir / "first.lst", &loaded.list), RC_OK);
  ASSERT_EQ(ParseList(dir / "cache.lst", &loaded.list->next), RC_OK);
  EXPECT_EQ(EntriesOf(loaded.list), (Entries{{"first", "/f/first.dat"},
                                             {"voice/a", "/d/voice_a.dat"},
                                             {"x", "/d/x.dat"},
                                             {"my voice", "/d/My Voice.dat"}}));
  for (const FileEntry *e = loaded.list; e != nullptr; e = e->next) {
    EXPECT_EQ(e->refCount, 0u);
    EXPECT_EQ(e->storedData, 0u);
  }
  ASSERT_EQ(ReadHeader(dir / "cache.hdr", &loaded.text), RC_OK);
  EXPECT_STREQ(loaded.text, "HEAD\ntext");
}

TEST(CacheFiles, AnEmptyChainAndNoHeaderTextGiveZeroByteFiles) {
  TempDir dir;
  ASSERT_EQ(Store(nullptr, nullptr, dir / "h", dir / "l"), RC_OK);
  EXPECT_EQ(ReadWholeFile(dir / "h"), "");
  EXPECT_EQ(ReadWholeFile(dir / "l"), "");
  Loaded loaded;
  EXPECT_EQ(ParseList(dir / "l", &loaded.list), RC_OK);
  EXPECT_EQ(loaded.list, nullptr);
  ASSERT_EQ(ReadHeader(dir / "h", &loaded.text), RC_OK);
  ASSERT_NE(loaded.text, nullptr);
  EXPECT_STREQ(loaded.text, "");
}

// An entry whose line would read back as another entry, or not at all, is
// refused before either file is touched; its neighbours' rules still hold.
TEST(CacheFiles, EntriesTheListFileCannotCarryAreRefused) {
  struct Case {
    Entries entries;
    bool carried;
  };
  const Case cases[] = {
      {{{"my voice", "/d/My Voice.dat"}}, true},
      {{{"a\rb", "/d/a\rb.dat"}}, true},
      {{{"ok", "/d/a"}, {"x", "/d/x"}}, true},
      {{{"", "/d/.dat"}}, false},
      {{{"ok", "/d/ok.dat"}, {" lead", "/d/ lead.dat"}}, false},
      {{{"trail ", "/d/trail .dat"}}, false},
      {{{"ok", "/d/ok.dat"}, {"\rcr", "/d/\rcr.dat"}}, false},
      {{{"ta\tb", "/d/ta\tb.dat"}}, false},
      {{{"line\nfeed", "/d/x.dat"}}, false},
      {{{"x", "/d/line\nfeed.dat"}}, false},
      {{{"\xEF\xBB\xBFmarked", "/d/m.dat"}}, false},
      {{{"ok", "/d/ok.dat"}, {"\xEF\xBB\xBFmarked", "/d/m.dat"}}, true},
      {{{"x", "/"}}, false},
      {{{"x", " /d/x.dat"}}, false},
      {{{"x", "/d/x.dat "}}, false},
      {{{"x", "/d/x.dat\r"}}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.entries.back().first + " | " + c.entries.back().second);
    TempDir dir;
    std::string header = dir.Write("h", "old header"), list = dir.Write("l", "old\tlist\r\n");
    Chain chain(c.entries);
    ResultCode rc = Store("new", chain.head(), header, list);
    if (!c.carried) {
      EXPECT_EQ(rc, RC_WRITE);
      EXPECT_EQ(ReadWholeFile(header), "old header");
      EXPECT_EQ(ReadWholeFile(list), "old\tlist\r\n");
      EXPECT_EQ(SortedNames(dir.path()), (Names{"h", "l"}));
      continue;
    }
    ASSERT_EQ(rc, RC_OK);
    Loaded loaded;
    ASSERT_EQ(ParseList(list, &loaded.list), RC_OK);
    EXPECT_EQ(EntriesOf(loaded.list), c.entries);
  }
}

TEST(CacheFiles, ADirectoryIsNotReadAsAnEmptyCacheFile) {
  TempDir dir;
  std::string directory = dir.MakeDir("d");
  Loaded loaded;
  EXPECT_EQ(ParseList(directory, &loaded.list), RC_FILE_OPEN);
  EXPECT_EQ(loaded.list, nullptr);
  EXPECT_EQ(ReadHeader(directory, &loaded.text), RC_FILE_OPEN);
  EXPECT_EQ(loaded.text, nullptr);
}

TEST(CacheFiles, MissingPathsTouchNoFile) {
  TempDir dir;
  std::string header = dir / "h", list = dir / "l";
  EXPECT_EQ(hostlayer_data_StoreDataFiles("t", nullptr, nullptr, nullptr, nullptr, nullptr), RC_OK);
  EXPECT_EQ(hostlayer_data_StoreDataFiles("t", nullptr, nullptr, nullptr, header.c_str(), nullptr),
            RC_INVALID_ARG);
  EXPECT_EQ(hostlayer_data_StoreDataFiles("t", nullptr, nullptr, nullptr, nullptr, list.c_str()),
            RC_INVALID_ARG);
  EXPECT_EQ(SortedNames(dir.path()), Names{});

  // An empty path names no file, and nothing appears in the working directory.
  char *cwd = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  EXPECT_EQ(hostlayer_data_StoreDataFiles("t", nullptr, nullptr, nullptr, "", list.c_str()),
            RC_FILE_OPEN);
  EXPECT_EQ(hostlayer_data_StoreDataFiles("t", nullptr, nullptr, nullptr, header.c_str(), ""),
            RC_FILE_OPEN);
  EXPECT_EQ(chdir(cwd), 0);
  free(cwd);
  EXPECT_EQ(SortedNames(dir.path()), Names{});
}

// Both files are written before either is put in place: a missing
// directory under either one leaves both old files as they were.
TEST(CacheFiles, AMissingDirectoryLeavesBothOldFiles) {
  Chain chain(Entries{{"a", "/p/a.dat"}});
  for (bool listMissing : {true, false}) {
    SCOPED_TRACE(listMissing ? "list directory missing" : "header directory missing");
    TempDir dir;
    dir.Write("h", "old header");
    dir.Write("l", "old\t/old.dat\r\n");
    std::string header = dir / (listMissing ? "h" : "none/h");
    std::string list = dir / (listMissing ? "none/l" : "l");
    EXPECT_EQ(Store("new", chain.head(), header, list), RC_FILE_OPEN);
    EXPECT_EQ(ReadWholeFile(dir / "h"), "old header");
    EXPECT_EQ(ReadWholeFile(dir / "l"), "old\t/old.dat\r\n");
    EXPECT_EQ(SortedNames(dir.path()), (Names{"h", "l"}));
  }
}

// Runs call in a child process whose files may grow to at most limit bytes,
// with SIGXFSZ ignored so that a write past the limit fails with EFBIG.
ResultCode WithFileSizeLimit(rlim_t limit, const std::function<ResultCode()> &call) {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return 0xFFFFFFFFu;
  pid_t child = fork();
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lowered = {limit, limit};
    ResultCode rc = setrlimit(RLIMIT_FSIZE, &lowered) == 0 ? call() : 0xFFFFFFFEu;
    ssize_t ignored = write(pipeEnds[1], &rc, sizeof rc);
    (void)ignored;
    _exit(0);
  }
  close(pipeEnds[1]);
  ResultCode rc = 0xFFFFFFFFu;
  if (read(pipeEnds[0], &rc, sizeof rc) != static_cast<ssize_t>(sizeof rc)) rc = 0xFFFFFFFFu;
  close(pipeEnds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return rc;
}

TEST(CacheFiles, AFailedWriteLeavesBothOldFilesWhole) {
  Entries many;
  for (int i = 0; i < 2000; ++i)
    many.emplace_back("id" + std::to_string(i), "/some/path/" + std::to_string(i) + ".dat");
  Entries few = {{"a", "/p/a.dat"}, {"b", "/p/b.dat"}, {"c", "/p/c.dat"}, {"d", "/p/d.dat"}};
  std::string bigHeader(64 * 1024, 'h');
  struct Case {
    const char *what;
    const std::string header;
    Entries entries;
    rlim_t limit;
    ResultCode rc;
  } cases[] = {
      {"header write", bigHeader, few, 1024, RC_WRITE},
      {"list line write", "new", many, 1024, RC_WRITE},
      {"list flush at close", "new", few, 40, RC_FILE_CLOSE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string oldList = "old\t/old.dat\r\n";
    dir.Write("h", "old header");
    dir.Write("l", oldList);
    Chain chain(c.entries);
    ResultCode rc = WithFileSizeLimit(
        c.limit, [&] { return Store(c.header.c_str(), chain.head(), dir / "h", dir / "l"); });
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(ReadWholeFile(dir / "h"), "old header");
    EXPECT_EQ(ReadWholeFile(dir / "l"), oldList);
    EXPECT_EQ(SortedNames(dir.path()), (Names{"h", "l"}));  // no temporary file stays
  }
}

struct FileIdentity {
  ino_t inode = 0;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

FileIdentity IdentityOf(const std::string &path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return {};
  return {info.st_ino, static_cast<mode_t>(info.st_mode & 07777), info.st_uid, info.st_gid};
}

// The two cache files, replaced over old ones (or made anew) in the cases
// where a rename would change what the file is. A replaced file keeps its
// mode, owner and group; where a rename cannot keep them, or cannot be made,
// the file is written in place (same inode), as a "wb" open would.
TEST(CacheFiles, AReplacedFileKeepsItsIdentity) {
  using hostlayer_test::kNobody;
  struct Case {
    const char *what;
    // Prepares the old file at path (absent when fresh) in dir.
    std::function<void(const std::string &dir, const std::string &path)> prepare;
    mode_t umask;
    bool asNobody;
    ResultCode rc;
    bool sameInode;
    mode_t mode;
    uid_t owner;
  };
  auto write = [](const std::string &path, mode_t mode, uid_t owner) {
    std::ofstream(path, std::ios::binary) << "old";
    ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  };
  const Case cases[] = {
      {"a new file under umask 022", nullptr, 022, false, RC_OK, false, 0644, 0},
      {"a new file under umask 027", nullptr, 027, false, RC_OK, false, 0640, 0},
      {"a new file under umask 0", nullptr, 0, false, RC_OK, false, 0666, 0},
      {"mode 0640 kept", [&](auto &, auto &path) { write(path, 0640, 0); }, 022, false, RC_OK,
       false, 0640, 0},
      {"owner and group kept", [&](auto &, auto &path) { write(path, 0604, kNobody); }, 022, false,
       RC_OK, false, 0604, kNobody},
      {"another hard link", [&](auto &, auto &path) {
         write(path, 0644, 0);
         ASSERT_EQ(link(path.c_str(), (path + ".link").c_str()), 0);
       }, 022, false, RC_OK, true, 0644, 0},
      {"a directory that refuses new files", [&](auto &dir, auto &path) {
         ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
         write(path, 0644, kNobody);
       }, 022, true, RC_OK, true, 0644, kNobody},
      {"an owner that cannot be given back", [&](auto &dir, auto &path) {
         ASSERT_EQ(chown(dir.c_str(), kNobody, kNobody), 0);
         write(path, 0666, 0);
       }, 022, true, RC_OK, true, 0666, 0},
      // Written in place it cannot be, so it is replaced as before.
      {"an owner that cannot be given back, of a file it may not write",
       [&](auto &dir, auto &path) {
         ASSERT_EQ(chown(dir.c_str(), kNobody, kNobody), 0);
         write(path, 0644, 0);
       }, 022, true, RC_OK, false, 0644, kNobody},
      {"neither directory nor file writable", [&](auto &dir, auto &path) {
         ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
         write(path, 0644, 0);
       }, 022, true, RC_FILE_OPEN, true, 0644, 0},
  };
  SKIP_UNLESS_ROOT("to give files away");
  const std::string newHeader = "text", newList = "a\t/p/a.dat\r\n";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string header = dir / "h", list = dir / "l";
    if (c.prepare) {
      c.prepare(dir.path(), header);
      c.prepare(dir.path(), list);
    }
    FileIdentity oldHeader = IdentityOf(header), oldList = IdentityOf(list);
    Chain chain(Entries{{"a", "/p/a.dat"}});
    mode_t saved = umask(c.umask);
    ResultCode rc = hostlayer_test::InChild(
        [&] { return Store(newHeader.c_str(), chain.head(), header, list); }, c.asNobody);
    umask(saved);
    ASSERT_EQ(rc, c.rc);
    bool replaced = rc == RC_OK;
    EXPECT_EQ(ReadWholeFile(header), replaced ? newHeader : "old");
    EXPECT_EQ(ReadWholeFile(list), replaced ? newList : "old");
    for (const auto &[path, old] : {std::pair{header, oldHeader}, std::pair{list, oldList}}) {
      FileIdentity now = IdentityOf(path);
      if (c.prepare) EXPECT_EQ(now.inode == old.inode, c.sameInode) << path;
      EXPECT_EQ(now.mode, c.mode) << path;
      EXPECT_EQ(now.uid, c.owner) << path;
      EXPECT_EQ(now.gid, c.owner) << path;
      if (hostlayer_test::Exists(path + ".link"))
        EXPECT_EQ(ReadWholeFile(path + ".link"), ReadWholeFile(path)) << "the other link was cut";
    }
    Names expected = {"h", "l"};
    if (hostlayer_test::Exists(header + ".link")) expected = {"h", "h.link", "l", "l.link"};
    EXPECT_EQ(SortedNames(dir.path()), expected) << "a temporary file stayed behind";
  }
}

TEST(CacheFiles, AFileMountedOntoItsPathIsWrittenInPlace) {
  TempDir dir;
  std::string header = dir.Write("h", "old header"), list = dir.Write("l", "old list");
  FileIdentity oldList = IdentityOf(list);
  // Mounted onto its own path, a rename over it fails with EBUSY.
  hostlayer_test::BindMount mounted(list, list);
  if (!mounted.mounted()) GTEST_SKIP() << "cannot bind-mount a file here";
  Chain chain(Entries{{"a", "/p/a.dat"}});
  ASSERT_EQ(Store("text", chain.head(), header, list), RC_OK);
  EXPECT_EQ(ReadWholeFile(list), "a\t/p/a.dat\r\n");
  EXPECT_EQ(ReadWholeFile(header), "text");
  EXPECT_EQ(IdentityOf(list).inode, oldList.inode);
  EXPECT_EQ(SortedNames(dir.path()), (Names{"h", "l"}));
}

TEST(CacheFiles, ALinkedCacheFileIsReplacedWhereTheLinkLeads) {
  TempDir dir;
  dir.MakeDir("a");
  dir.MakeDir("b");
  dir.Write("b/real.lst", "old\t/old.dat\r\n");
  // a/list -> a/hop -> ../b/real.lst, both relative; a/header dangles into b.
  ASSERT_EQ(symlink("hop", (dir / "a/list").c_str()), 0);
  ASSERT_EQ(symlink("../b/real.lst", (dir / "a/hop").c_str()), 0);
  ASSERT_EQ(symlink((dir / "b/real.hdr").c_str(), (dir / "a/header").c_str()), 0);
  Chain chain(Entries{{"n", "/new/n.dat"}});
  ASSERT_EQ(Store("text", chain.head(), dir / "a/header", dir / "a/list"), RC_OK);
  EXPECT_EQ(ReadWholeFile(dir / "b/real.lst"), "n\t/new/n.dat\r\n");
  EXPECT_EQ(ReadWholeFile(dir / "b/real.hdr"), "text");
  EXPECT_EQ(SortedNames(dir / "a"), (Names{"header", "hop", "list"}));
  EXPECT_EQ(SortedNames(dir / "b"), (Names{"real.hdr", "real.lst"}));
  struct stat info;
  ASSERT_EQ(lstat((dir / "a/list").c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
}

// Written in place, the device stays a device; read back, it is no cache
// file at all.
TEST(CacheFiles, ADeviceIsWrittenInPlace) {
  Chain chain(Entries{{"a", "/p/a.dat"}});
  ASSERT_EQ(Store("text", chain.head(), "/dev/null", "/dev/null"), RC_OK);
  struct stat info;
  ASSERT_EQ(lstat("/dev/null", &info), 0);
  EXPECT_TRUE(S_ISCHR(info.st_mode));
  Loaded loaded;
  EXPECT_EQ(ParseList("/dev/null", &loaded.list), RC_FILE_OPEN);
  EXPECT_EQ(loaded.list, nullptr);
}

// A FIFO is written directly, never replaced, and never waited for: with
// no reader the store fails at once (a child with an alarm shows that it
// returns), leaving the other file as it was.
TEST(CacheFiles, AFifoIsWrittenWhenReadAndNeverWaitedFor) {
  for (bool withReader : {true, false}) {
    SCOPED_TRACE(withReader ? "a reader" : "no reader");
    TempDir dir;
    dir.Write("h", "old header");
    std::string fifo = dir / "list.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int reader = withReader ? open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    Chain chain(Entries{{"a", "/p/a.dat"}});
    uint32_t rc = hostlayer_test::InChild([&] {
      alarm(5);
      return Store("text", chain.head(), dir / "h", fifo);
    });
    EXPECT_EQ(rc, withReader ? RC_OK : RC_FILE_OPEN);
    EXPECT_EQ(ReadWholeFile(dir / "h"), withReader ? "text" : "old header");
    if (reader >= 0) {
      char bytes[64] = {};
      EXPECT_EQ(read(reader, bytes, sizeof bytes), 12);
      EXPECT_STREQ(bytes, "a\t/p/a.dat\r\n");
      close(reader);
    }
    struct stat info;
    ASSERT_EQ(lstat(fifo.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    EXPECT_EQ(SortedNames(dir.path()), (Names{"h", "list.fifo"}));
  }
}

// Two stores of the same files take turns through a lock on the list
// file's directory; one that cannot have it within its bound fails with
// RC_FILE_OPEN and touches nothing.
// A start-up from the cache files: its code, header text and registry.
struct StartUp {
  ResultCode rc;
  std::string header;
  Entries entries;
};

StartUp StartUpFrom(const std::string &header, const std::string &list) {
  InterfaceSet set{};
  InstallInfo info{};
  info.fmtVersion = HOSTLAYER_FORMAT_VERSION;
  info.headerFilePath = header.c_str();
  info.listFilePath = list.c_str();
  StartUp startUp{hostlayer_data_GetInterface(&set, &info), "", {}};
  if (startUp.rc != RC_OK) return startUp;
  startUp.header = registry_test::Text(set.dataHandle->brokerHeader);
  startUp.entries = EntriesOf(set.dataHandle->fileList);
  hostlayer_data_ReleaseInterface(set.dataHandle);
  return startUp;
}

// A store waits for a writer that holds the writers' lock on the list
// file's directory, for at most 3 seconds; a start-up from the cache files
// never waits for one: it reads the whole pair that stands.
TEST(CacheFiles, AStoreWaitsForAWriterButNotForeverAndAStartUpNever) {
  struct Case {
    const char *what;
    int heldMs;
    bool startUp;
    ResultCode rc;
  } cases[] = {{"a store, let go after 300 ms", 300, false, RC_OK},
               {"a store, held throughout", 3500, false, RC_FILE_OPEN},
               {"a start-up, held throughout", 3500, true, RC_OK}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    dir.Write("h", "old header");
    dir.Write("l", "old\t/old.dat\r\n");
    int held = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    std::thread other([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(c.heldMs));
      close(held);
    });
    Chain chain(Entries{{"a", "/p/a.dat"}});
    auto start = std::chrono::steady_clock::now();
    StartUp read{};
    ResultCode rc = c.startUp ? (read = StartUpFrom(dir / "h", dir / "l")).rc
                              : Store("new", chain.head(), dir / "h", dir / "l");
    EXPECT_EQ(rc, c.rc);
    auto waited = std::chrono::steady_clock::now() - start;
    other.join();
    if (c.startUp) {
      EXPECT_EQ(read.header, "old header");
      EXPECT_EQ(read.entries, (Entries{{"old", "/old.dat"}}));
    } else {
      EXPECT_GE(waited, std::chrono::milliseconds(std::min(c.heldMs, 3000)));
    }
    bool stored = c.rc == RC_OK && !c.startUp;
    EXPECT_EQ(ReadWholeFile(dir / "h"), stored ? "new" : "old header");
    EXPECT_EQ(ReadWholeFile(dir / "l"), stored ? "a\t/p/a.dat\r\n" : "old\t/old.dat\r\n");
    EXPECT_EQ(SortedNames(dir.path()), (Names{"h", "l"}));
  }
}

// Commits a killed writer cut, made by hand: the old pair or the new one at
// each name, the new files still at their hidden names, the marker that
// decides the commit. A start-up reads the new pair once the marker stands
// and the old one before; the next store finishes a decided commit before
// anything else (so that its own failure leaves the new pair) and leaves
// only the two files.
TEST(CacheFiles, ACommitCutShortIsReadAndFinishedAsOneStore) {
  struct Case {
    const char *what;
    bool marker, listAtName, headerAtName, listRenamed, headerRenamed, readsNew;
  } cases[] = {
      {"cut right after the marker", true, true, true, false, false, true},
      {"cut after the list's rename", true, false, true, true, false, true},
      {"cut after the header's rename alone", true, true, false, false, true, true},
      {"cut before the marker was removed", true, false, false, true, true, true},
      {"cut before the marker", false, true, true, false, false, false},
      {"cut while the list was staged", false, true, false, false, false, false},
  };
  const std::string oldList = "old\t/old.dat\r\n", newList = "new\t/new.dat\r\n";
  Entries many;
  for (int i = 0; i < 2000; ++i)
    many.emplace_back("id" + std::to_string(i), "/p/" + std::to_string(i));
  Chain big(many);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    dir.Write(c.headerRenamed ? "h" : ".h.pending~", "new header");
    dir.Write(c.listRenamed ? "l" : ".l.pending~", newList);
    if (!c.headerRenamed) dir.Write("h", "old header");
    if (!c.listRenamed) dir.Write("l", oldList);
    if (!c.headerAtName && !c.headerRenamed) unlink((dir / ".h.pending~").c_str());
    if (!c.listAtName && !c.listRenamed) unlink((dir / ".l.pending~").c_str());
    if (c.marker) dir.Write(".l.commit~", "");
    StartUp read = StartUpFrom(dir / "h", dir / "l");
    ASSERT_EQ(read.rc, RC_OK);
    EXPECT_EQ(read.header, c.readsNew ? "new header" : "old header");
    Entries expected = {{c.readsNew ? "new" : "old", c.readsNew ? "/new.dat" : "/old.dat"}};
    EXPECT_EQ(read.entries, expected);
    // A store that fails at its list: what stays is what the start-up read.
    ResultCode rc =
        WithFileSizeLimit(1024, [&] { return Store("next", big.head(), dir / "h", dir / "l"); });
    EXPECT_EQ(rc, RC_WRITE);
    EXPECT_EQ(ReadWholeFile(dir / "h"), read.header);
    EXPECT_EQ(ReadWholeFile(dir / "l"), c.readsNew ? newList : oldList);
    EXPECT_EQ(SortedNames(dir.path()), (Names{"h", "l"}));
  }
}

TEST(CacheFiles, TheListReaderOnHandWrittenFiles) {
  const std::string kByteOrderMark = "\xEF\xBB\xBF";
  struct Case {
    std::string bytes;
    ResultCode rc;
    Entries entries;  // on failure followed by one entry without strings
  } cases[] = {
      {"a\t/p1\r\nb\t/p2\r\n", RC_OK, {{"a", "/p1"}, {"b", "/p2"}}},
      {kByteOrderMark + "a\t/p1\r\nb\t/p2\r\n", RC_OK, {{"a", "/p1"}, {"b", "/p2"}}},
      {"a \t  /x y  \r\nb\t/last", RC_OK, {{"a", "/x y"}, {"b", "/last"}}},
      {"a   /p1\nb \t \t/p2\r\n \t ", RC_OK, {{"a", "/p1"}, {"b", "/p2"}}},
      {"my voice\t/d/My Voice.dat\r\n", RC_OK, {{"my voice", "/d/My Voice.dat"}}},
      {"my voice /d/x.dat\r\n", RC_OK, {{"my", "voice /d/x.dat"}}},  // no TAB: the space ends it
      {"\t/p1", RC_OK, {{"", "/p1"}}},
      {"a\txy", RC_OK, {{"a", "xy"}}},
      {"a\tx\r\n", RC_READ, {}},
      {"a\tx \t\r", RC_READ, {}},
      {"a\t", RC_READ, {}},
      {"abc", RC_READ, {}},
      {"   ", RC_READ, {}},
      {"\n\n\n", RC_READ, {}},
      {" \r\n\t\n", RC_READ, {}},
      {"a\t/p1\r\n\r\n", RC_READ, {{"a", "/p1"}}},  // a trailing blank line
  };
  TempDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    Loaded loaded;
    EXPECT_EQ(ParseList(dir.Write("l", c.bytes), &loaded.list), c.rc);
    Entries expected = c.entries;
    if (c.rc != RC_OK) expected.emplace_back("(null)", "(null)");
    EXPECT_EQ(EntriesOf(loaded.list), expected);
  }
}

// A list-file text of lines made of a few ids (so that ids repeat) and the
// separators, blanks and line ends the reader knows; one line in oddOneIn
// is odd (no separator, a short path, a lone CR, a NUL), one in blankOneIn
// blank (which makes the count of lines exceed the entries), and a text may
// start with a byte-order mark or end without an LF.
std::string RandomListText(std::mt19937 &random, int lines, int oddOneIn, int blankOneIn) {
  auto pick = [&](std::initializer_list<const char *> choices) {
    return std::string(choices.begin()[random() % choices.size()]);
  };
  std::string text = random() % 8 == 0 ? "\xEF\xBB\xBF" : "";
  for (int line = 0; line < lines; ++line) {
    if (random() % blankOneIn == 0) {
      text += pick({"\n", "\r\n", " \t\r\n", "   \n"});
    } else if (random() % oddOneIn == 0) {
      text += pick({"a\t/\r\n", "noseparator\r\n", "a\t/p\r", "a\t/p\0\r\n", "b /q\r", ""});
    } else {
      text += pick({"a", "b", "voice/d1/f2", "my voice", "a\xC3\xA9"});
      text += pick({"\t", "\t", "\t", " \t", "  ", " "});
      text += "/" + std::string(1 + random() % 70, 'p') + pick({"", " q", " "});
      text += pick({"\r\n", "\r\n", "\n", " \r\n"});
    }
  }
  if (random() % 4 == 0 && !text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// What the reader must give: the count of the lines, then that many entries
// taken one by one, as an engine can do with the exported line functions.
ResultCode ReadLineByLine(const std::string &text, FileEntry **link) {
  uint32_t count = hostlayer_list_CountEntries(text.data(), static_cast<int32_t>(text.size()));
  const char *cursor = text.c_str();
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) cursor += 3;
  for (uint32_t i = 0; i < count; ++i) {
    auto *entry = static_cast<FileEntry *>(hostlayer_heap_Calloc(nullptr, 1, sizeof(FileEntry)));
    *link = entry;
    ResultCode rc = hostlayer_list_GetEntry(nullptr, &cursor, entry);
    if (rc != RC_OK) return rc;
    link = &entry->next;
  }
  return RC_OK;
}

TEST(CacheFiles, TheListReaderAgreesWithTheLineFunctionsOnRandomTexts) {
  std::mt19937 random(20261226);
  TempDir dir;
  InterfaceSet set{};
  InstallInfo info{};
  info.fmtVersion = HOSTLAYER_FORMAT_VERSION;
  ASSERT_EQ(hostlayer_data_GetInterface(&set, &info), RC_OK);
  DataClass *data = set.dataHandle;
  for (int round = 0; round < 600; ++round) {
    // Some texts span several of the reads a list file is taken in.
    bool big = round % 50 == 49;
    std::string text = big ? RandomListText(random, 6000, 100000, round % 100 == 49 ? 100 : 100000)
                           : RandomListText(random, int(random() % 12), 40, 30);
    SCOPED_TRACE(text.size() < 400 ? testing::PrintToString(text)
                                   : std::to_string(text.size()) + " bytes");
    Loaded expected;
    ResultCode expectedRc = ReadLineByLine(text, &expected.list);
    ResultCode rc = hostlayer_ParseListFile(data, nullptr, dir.Write("l", text).c_str(),
                                            &data->fileList);
    ASSERT_EQ(rc, expectedRc);
    ASSERT_EQ(EntriesOf(data->fileList), EntriesOf(expected.list));
    // The room reserved took every entry in: the index answers, and each id
    // with its first entry.
    if (rc == RC_OK) EXPECT_TRUE(hostlayer::FactsOf(data).answers);
    std::map<std::string, std::string> first;
    for (FileEntry *e = expected.list; rc == RC_OK && e != nullptr; e = e->next) {
      first.emplace(e->brokerId, e->fullPath);
    }
    for (const auto &[id, path] : first) {
      char *found = nullptr;
      ASSERT_EQ(hostlayer_data_GetFullPathName(id.c_str(), &found, data), RC_OK) << id;
      EXPECT_EQ(std::string(found), path) << id;
    }
    hostlayer_FreeFiles(nullptr, nullptr, data->fileList);
    data->fileList = nullptr;
  }
  hostlayer_data_ReleaseInterface(data);
}

TEST(CacheFiles, AListFileOfBlankLinesFailsAtItsFirstLineWithoutReservingRoom) {
  REQUIRE_ALLOCATION_CONTROL();
  // Into the list of a live data service the read makes exactly the
  // allocations it makes into a list the layer does not index: no room for
  // lines that hold nothing.
  TempDir dir;
  std::string blank = dir.Write("blank.lst", std::string(200000, '\n'));
  InterfaceSet set{};
  InstallInfo info{};
  info.fmtVersion = HOSTLAYER_FORMAT_VERSION;
  ASSERT_EQ(hostlayer_data_GetInterface(&set, &info), RC_OK);
  DataClass plain{};
  long allocations[2];
  DataClass *targets[2] = {set.dataHandle, &plain};
  for (int i = 0; i < 2; ++i) {
    hostlayer_test::ArmAllocationFailure(LONG_MAX);
    EXPECT_EQ(hostlayer_ParseListFile(targets[i], nullptr, blank.c_str(), &targets[i]->fileList),
              RC_READ);
    allocations[i] = hostlayer_test::AllocationsSinceArm();
    hostlayer_test::DisarmAllocationFailure();
    EXPECT_EQ(EntriesOf(targets[i]->fileList), (Entries{{"(null)", "(null)"}}));
  }
  EXPECT_EQ(allocations[0], allocations[1]);
  hostlayer_data_ReleaseInterface(set.dataHandle);
  hostlayer_FreeFiles(nullptr, nullptr, plain.fileList);
}

TEST(CacheFiles, CountingEntries) {
  struct Case {
    std::string text;
    int32_t length;
    uint32_t count;
  } cases[] = {
      {"", 0, 0},    {"abc", 3, 1},    {"a\r\n", 3, 1}, {"a\r\nb\r\n", 6, 2}, {"a\r\n\r", 4, 2},
      {"   ", 3, 1}, {"a\n \t", 4, 1}, {"\n\n", 2, 2},  {"a\nb\nc", 2, 1},    {"a\r\n\r\n", 5, 2},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(hostlayer_list_CountEntries(c.text.c_str(), c.length), c.count)
        << testing::PrintToString(c.text) << " length " << c.length;
  }
}

TEST(CacheFiles, ParsingOneEntryMovesTheCursorOnlyOnSuccess) {
  const char *text = "a\t/pp \r\n\r\n  b\t/qq";
  const char *cursor = text;
  FileEntry entry{};
  ASSERT_EQ(hostlayer_list_GetEntry(nullptr, &cursor, &entry), RC_OK);
  EXPECT_STREQ(entry.brokerId, "a");
  EXPECT_STREQ(entry.fullPath, "/pp");
  EXPECT_EQ(cursor, text + 12);  // at "b"
  hostlayer_heap_Free(nullptr, entry.brokerId);
  hostlayer_heap_Free(nullptr, entry.fullPath);

  const char *broken = "a\tx";
  cursor = broken;
  FileEntry failed{};
  EXPECT_EQ(hostlayer_list_GetEntry(nullptr, &cursor, &failed), RC_READ);
  EXPECT_EQ(cursor, broken);
  EXPECT_EQ(failed.brokerId, nullptr);
  EXPECT_EQ(failed.fullPath, nullptr);
}

TEST(CacheFiles, ReadersFailWithoutLeavingAnything) {
  TempDir dir;
  Loaded loaded;
  loaded.text = nullptr;
  char *text = reinterpret_cast<char *>(&dir);
  EXPECT_EQ(ReadHeader(dir / "missing", &text), RC_FILE_OPEN);
  EXPECT_EQ(text, nullptr);

  std::string shortSource = registry_test::ShortReadSource();
  if (shortSource.empty()) GTEST_SKIP() << "no system file reads short here (no /sys)";
  ASSERT_EQ(symlink(shortSource.c_str(), (dir / "short").c_str()), 0);
  EXPECT_EQ(ReadHeader(dir / "short", &text), RC_READ);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(ParseList(dir / "short", &loaded.list), RC_READ);
  EXPECT_EQ(loaded.list, nullptr);
}

}  // namespace
