// The directory scan over real trees: which files are registered in which
// order, how header texts are gathered, where a scan stops, duplicates, links
// that lead back up the tree, and unregistering.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <strings.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <cmath>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "data/registry_support.h"
#include "data/scan.h"
#include "file/dir_prefetch.h"
#include "support/read_file.h"
#include "support/temp_dir.h"
#include "hostlayer.h"
#include "support/alloc_control.h"
#include "support/deep_tree.h"
#include "support/mounts.h"
#include "support/privileges.h"

namespace {

using hostlayer_test::MakeChain;
using hostlayer_test::ReadWholeFile;
using hostlayer_test::RemovedAtEnd;
using hostlayer_test::TempDir;
using registry_test::Entries;
using registry_test::EntriesOf;
using registry_test::ReaddirOrder;

// A registry of its own, released with everything it holds.
struct Registry {
  DataClass data{};
  explicit Registry(bool checkDuplicates = false) {
    data.checkDuplicates = checkDuplicates ? 1 : 0;
  }
  ~Registry() { hostlayer_FreeFiles(nullptr, data.brokerHeader, data.fileList); }
  ResultCode Find(std::vector<const char *> paths, int32_t recursive = 1, bool headers = false) {
    return hostlayer_FindFiles(&data, nullptr, static_cast<uint16_t>(paths.size()), paths.data(),
                               headers ? &data.brokerHeader : nullptr, &data.fileList, recursive);
  }
  ResultCode Remove(std::vector<const char *> paths, int32_t recursive = 1) {
    return hostlayer_RemoveFiles(&data, nullptr, static_cast<uint16_t>(paths.size()), paths.data(),
                                 &data.fileList, recursive);
  }
};

bool EndsWith(const std::string &name, const char *ending) {
  size_t length = strlen(ending);
  return name.size() > length && strcasecmp(name.c_str() + name.size() - length, ending) == 0;
}

bool IsDirectory(const std::string &path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// What a scan of dir should register, in the order readdir delivers: each
// data file under its lowered name, cut at the first ".", with "_" as "/".
void ExpectedScan(const std::string &dir, bool recursive, Entries *out) {
  for (const std::string &name : ReaddirOrder(dir)) {
    std::string path = dir + "/" + name;
    if (IsDirectory(path)) {
      if (recursive) ExpectedScan(path, recursive, out);
    } else if (EndsWith(name, ".dat")) {
      std::string id = name.substr(0, name.find('.'));
      for (char &c : id) c = c == '_' ? '/' : static_cast<char>(tolower(c));
      out->emplace_back(id, path);
    }
  }
}

// root: Lang_EN.Dat, notes.txt, top.hdr, sub/b.dat, sub/deep/c_d.dat,
// sub/deep/e.dat, empty/
struct Tree {
  TempDir dir;
  Tree() {
    dir.Write("Lang_EN.Dat", "L");
    dir.Write("notes.txt", "n");
    dir.Write("top.hdr", "H");
    dir.MakeDir("sub");
    dir.Write("sub/b.dat", "b");
    dir.MakeDir("sub/deep");
    dir.Write("sub/deep/c_d.dat", "c");
    dir.Write("sub/deep/e.dat", "e");
    dir.MakeDir("empty");
  }
};

TEST(Scan, RegistersDataFilesOfSubdirectoriesOnlyWhenRecursiveIsOne) {
  Tree tree;
  for (int32_t recursive : {1, 0, 2, -1}) {
    SCOPED_TRACE(recursive);
    Registry registry;
    ASSERT_EQ(registry.Find({tree.dir.path().c_str()}, recursive), RC_OK);
    Entries expected;
    ExpectedScan(tree.dir.path(), recursive == 1, &expected);
    EXPECT_EQ(EntriesOf(registry.data.fileList), expected);
    EXPECT_EQ(expected.size(), recursive == 1 ? 4u : 1u);
    for (const FileEntry *e = registry.data.fileList; e != nullptr; e = e->next) {
      EXPECT_EQ(e->refCount, 1u);
      EXPECT_EQ(e->storedData, 0u);
    }
    EXPECT_EQ(registry.data.brokerHeader, nullptr);  // no header slot given
  }
  // The id comes from the name alone; the path keeps its letter case.
  Registry registry;
  ASSERT_EQ(registry.Find({tree.dir.path().c_str()}, 1), RC_OK);
  char *path = nullptr;
  ASSERT_EQ(hostlayer_data_GetFullPathName("lang/en", &path, &registry.data), RC_OK);
  EXPECT_STREQ(path, (tree.dir / "Lang_EN.Dat").c_str());
  ASSERT_EQ(hostlayer_data_GetFullPathName("c/d", &path, &registry.data), RC_OK);
  EXPECT_STREQ(path, (tree.dir / "sub/deep/c_d.dat").c_str());
}

TEST(Scan, NewEntriesFollowTheEntriesAlreadyListed) {
  Tree tree;
  for (bool check : {false, true}) {
    Registry registry(check);
    ASSERT_EQ(hostlayer_data_AddBrokeredData(&registry.data, "/elsewhere/first.dat", "first"),
              RC_OK);
    ASSERT_EQ(registry.Find({tree.dir.path().c_str(), (tree.dir / "sub").c_str()}, 1), RC_OK);
    Entries expected = {{"first", "/elsewhere/first.dat"}};
    ExpectedScan(tree.dir.path(), true, &expected);
    if (!check) ExpectedScan(tree.dir / "sub", true, &expected);  // found again, listed again
    EXPECT_EQ(EntriesOf(registry.data.fileList), expected) << "checkDuplicates " << check;
  }
}

// The text a scan of dir gathers: every header file in readdir order, each
// appended at the first NUL of the text so far.
std::string ExpectedHeaders(const std::string &dir, const std::string &before) {
  std::string text = before;
  for (const std::string &name : ReaddirOrder(dir)) {
    if (!EndsWith(name, ".hdr")) continue;
    text = text.substr(0, strlen(text.c_str())) + ReadWholeFile(dir + "/" + name);
  }
  return text.substr(0, strlen(text.c_str()));
}

TEST(Scan, GathersHeaderTextsInEnumerationOrderUpToTheFirstNul) {
  TempDir dir;
  dir.Write("one.hdr", "AB");
  dir.Write("two.hdr", std::string("C\0D", 3));
  dir.Write("three.hdr", "EF");
  dir.Write("four.HDR", "");
  dir.Write("x.dat", "x");
  Registry registry;
  char notHeap[] = "kept elsewhere";
  registry.data.brokerHeader = notHeap;  // replaced, never released
  ASSERT_EQ(registry.Find({dir.path().c_str()}, 1, true), RC_OK);
  ASSERT_NE(registry.data.brokerHeader, nullptr);
  EXPECT_EQ(std::string(registry.data.brokerHeader), ExpectedHeaders(dir.path(), ""));
  EXPECT_EQ(registry.data.fileList->brokerId, std::string("x"));

  // Unregistering reads no header file and leaves the text alone.
  std::string before = registry.data.brokerHeader;
  ASSERT_EQ(registry.Remove({dir.path().c_str()}), RC_OK);
  EXPECT_EQ(registry.data.brokerHeader, before);
  EXPECT_EQ(registry.data.fileList, nullptr);
}

TEST(Scan, AnEmptyHeaderFileGivesAnEmptyText) {
  TempDir dir;
  dir.Write("empty.hdr", "");
  Registry registry;
  ASSERT_EQ(registry.Find({dir.path().c_str()}, 1, true), RC_OK);
  ASSERT_NE(registry.data.brokerHeader, nullptr);
  EXPECT_STREQ(registry.data.brokerHeader, "");
}

TEST(Scan, AHeaderThatCannotBeReadEndsTheScanAndKeepsTheTextBeforeIt) {
  std::string shortSource = registry_test::ShortReadSource();
  struct Case {
    const char *target;
    ResultCode rc;
  } cases[] = {{"/nonexistent/dangling", RC_FILE_OPEN}, {shortSource.c_str(), RC_READ}};
  for (const Case &c : cases) {
    // The short-read case is the last: without /sys the cases before it ran.
    if (c.target[0] == '\0') GTEST_SKIP() << "no system file reads short here (no /sys)";
    SCOPED_TRACE(c.target);
    TempDir good, bad, later;
    good.Write("good.hdr", "AB");
    ASSERT_EQ(symlink(c.target, (bad / "x.hdr").c_str()), 0);
    later.Write("later.dat", "l");
    Registry registry;
    EXPECT_EQ(
        registry.Find({good.path().c_str(), bad.path().c_str(), later.path().c_str()}, 1, true),
        c.rc);
    ASSERT_NE(registry.data.brokerHeader, nullptr);
    EXPECT_STREQ(registry.data.brokerHeader, "AB");
    EXPECT_EQ(registry.data.fileList, nullptr);  // the later path is not visited
  }
}

TEST(Scan, PathsThatAreNoDirectoryAndBadPaths) {
  TempDir dir;
  std::string file = dir.Write("plain.dat", "p");
  std::string sub = dir.MakeDir("sub");
  dir.Write("sub/s.dat", "s");
  std::string empty = dir.MakeDir("empty");
  std::string missing = dir / "missing";
  struct Case {
    std::vector<const char *> paths;
    ResultCode rc;
    size_t registered;
  } cases[] = {
      {{missing.c_str()}, RC_OK, 0},
      {{file.c_str()}, RC_OK, 0},  // only directories are walked
      {{empty.c_str()}, RC_OK, 0},
      {{""}, RC_FIND_ARG, 0},
      {{nullptr}, RC_INVALID_ARG, 0},
      {{"", sub.c_str()}, RC_FIND_ARG, 0},          // later paths are not visited
      {{sub.c_str(), nullptr}, RC_INVALID_ARG, 1},  // earlier entries stay
      {{missing.c_str(), sub.c_str()}, RC_OK, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    Registry registry;
    EXPECT_EQ(registry.Find(c.paths, 1, true), c.rc);
    EXPECT_EQ(EntriesOf(registry.data.fileList).size(), c.registered);
  }

  // No path or no link: nothing happens, the slot included.
  Registry registry;
  char *slot = reinterpret_cast<char *>(&registry);
  const char *paths[] = {sub.c_str()};
  EXPECT_EQ(
      hostlayer_FindFiles(&registry.data, nullptr, 0, paths, &slot, &registry.data.fileList, 1),
      RC_INVALID_ARG);
  EXPECT_EQ(hostlayer_FindFiles(&registry.data, nullptr, 1, paths, &slot, nullptr, 1),
            RC_INVALID_ARG);
  EXPECT_EQ(slot, reinterpret_cast<char *>(&registry));
  EXPECT_EQ(hostlayer_RemoveFiles(&registry.data, nullptr, 0, paths, &registry.data.fileList, 1),
            RC_INVALID_ARG);
  EXPECT_EQ(hostlayer_RemoveFiles(&registry.data, nullptr, 1, paths, nullptr, 1), RC_INVALID_ARG);
  EXPECT_EQ(registry.data.fileList, nullptr);
}

TEST(Scan, SameIdInTwoDirectories) {
  TempDir dir;
  dir.MakeDir("one");
  dir.MakeDir("two");
  dir.Write("one/voice.dat", "1");
  dir.Write("two/Voice.dat", "2");
  std::string one = dir / "one", two = dir / "two";

  Registry checked(true);
  EXPECT_EQ(checked.Find({one.c_str(), two.c_str()}), RC_ID_CONFLICT);
  EXPECT_EQ(EntriesOf(checked.data.fileList), (Entries{{"voice", one + "/voice.dat"}}));

  Registry unchecked(false);
  EXPECT_EQ(unchecked.Find({one.c_str(), two.c_str()}), RC_OK);
  EXPECT_EQ(EntriesOf(unchecked.data.fileList),
            (Entries{{"voice", one + "/voice.dat"}, {"voice", two + "/Voice.dat"}}));
  char *path = nullptr;
  ASSERT_EQ(hostlayer_data_GetFullPathName("voice", &path, &unchecked.data), RC_OK);
  EXPECT_STREQ(path, (one + "/voice.dat").c_str());

  // The same file found again under the same path only counts once more.
  EXPECT_EQ(checked.Find({one.c_str()}), RC_OK);
  EXPECT_EQ(EntriesOf(checked.data.fileList).size(), 1u);
  EXPECT_EQ(checked.data.fileList->refCount, 2u);
}

TEST(Scan, LinksBackUpTheTreeAreWalkedOnce) {
  TempDir dir;
  dir.Write("a.dat", "a");
  dir.MakeDir("sub");
  dir.Write("sub/b.dat", "b");
  ASSERT_EQ(symlink("..", (dir / "sub/up").c_str()), 0);
  ASSERT_EQ(symlink(".", (dir / "self").c_str()), 0);
  ASSERT_EQ(symlink(dir.path().c_str(), (dir / "sub/root").c_str()), 0);
  for (bool check : {false, true}) {
    SCOPED_TRACE(check);
    Registry registry(check);
    ASSERT_EQ(registry.Find({dir.path().c_str()}), RC_OK);
    Entries found = EntriesOf(registry.data.fileList);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (Entries{{"a", dir / "a.dat"}, {"b", dir / "sub/b.dat"}}));
  }
}

TEST(Scan, ADirectoryReachedByTwoRoutesThatAreNoLoopIsWalkedEachTime) {
  TempDir dir;
  dir.MakeDir("one");
  dir.Write("one/c.dat", "c");
  ASSERT_EQ(symlink("one", (dir / "two").c_str()), 0);
  Registry registry(false);
  ASSERT_EQ(registry.Find({dir.path().c_str()}), RC_OK);
  Entries found = EntriesOf(registry.data.fileList);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (Entries{{"c", dir / "one/c.dat"}, {"c", dir / "two/c.dat"}}));
}

// What the scan must register and gather, by its plainest definition: the
// exported enumeration, which asks stat of every entry's full path, and each
// directory identified by stat of its path before it is opened, so that one
// already on the walk path is not entered.
struct ReferenceScan {
  bool recursive = true;
  Entries entries;
  std::string headers;
  std::vector<std::pair<dev_t, ino_t>> walkPath;

  void Walk(const std::string &dir) {
    struct stat info;
    bool known = stat(dir.c_str(), &info) == 0;
    if (known) {
      for (const auto &level : walkPath) {
        if (level.first == info.st_dev && level.second == info.st_ino) return;
      }
      walkPath.emplace_back(info.st_dev, info.st_ino);
    }
    char *name = nullptr;
    EntryKind kind = ENTRY_OTHER;
    FindHandle *handle = nullptr;
    for (ResultCode rc = hostlayer_find_Open(nullptr, nullptr, dir.c_str(), &name, &kind, &handle);
         rc == RC_OK; rc = hostlayer_find_Next(handle, &name, &kind)) {
      char *joined = hostlayer_CombinePath(nullptr, dir.c_str(), name);
      std::string path = joined;
      hostlayer_heap_Free(nullptr, joined);
      if (kind == ENTRY_DIRECTORY && recursive) {
        Walk(path);
      } else if (kind == ENTRY_HEADER) {
        headers = headers.substr(0, strlen(headers.c_str())) + ReadWholeFile(path);
      } else if (kind == ENTRY_DATA) {
        char *id = hostlayer_CopyToChar(nullptr, name);
        hostlayer_data_BuildBrokerIdFromFilename(id, id);
        entries.emplace_back(id, path);
        hostlayer_heap_Free(nullptr, id);
      }
      hostlayer_heap_Free(nullptr, name);
    }
    if (handle != nullptr) hostlayer_find_Close(handle);
    if (known) walkPath.pop_back();
  }
};

// A tree of every kind of entry the walk tells apart, under root:
//   a.dat, Top.HDR, notes.txt, fifo.dat, x.dat/in.dat (a directory named
//   like a data file), sub/b.dat, sub/deep/c_d.dat, sub/up -> .., self -> .,
//   twice -> sub (a second route, no loop), linkdir.dat -> sub/deep,
//   filelink.dat -> a.dat, gone.dat -> nowhere, cycle_a <-> cycle_b;
//   "bs\" (a directory whose joined paths lack the "/") holding s/inner.dat,
//   beside "bs\s"/other.dat, which those joined paths name;
//   long/: directories of 200-byte names down past PATH_MAX, each holding
//   f.dat, the last ones named like data files.
void BuildTreeOfEveryKind(const std::string &root) {
  auto write = [&](const std::string &name, const std::string &bytes) {
    FILE *file = fopen((root + "/" + name).c_str(), "wb");
    ASSERT_NE(file, nullptr) << name;
    fwrite(bytes.data(), 1, bytes.size(), file);
    fclose(file);
  };
  auto dir = [&](const std::string &name) { ASSERT_EQ(mkdir((root + "/" + name).c_str(), 0755), 0) << name; };
  auto link = [&](const std::string &target, const std::string &name) {
    ASSERT_EQ(symlink(target.c_str(), (root + "/" + name).c_str()), 0) << name;
  };
  write("a.dat", "a");
  write("Top.HDR", "T");
  write("notes.txt", "n");
  ASSERT_EQ(mkfifo((root + "/fifo.dat").c_str(), 0644), 0);
  dir("x.dat");
  write("x.dat/in.dat", "i");
  dir("sub");
  write("sub/b.dat", "b");
  write("sub/s.hdr", "S");
  dir("sub/deep");
  write("sub/deep/c_d.dat", "c");
  link("..", "sub/up");
  link(".", "self");
  link("sub", "twice");
  link("sub/deep", "linkdir.dat");
  link("a.dat", "filelink.dat");
  link(root + "/nowhere", "gone.dat");
  link("cycle_b", "cycle_a");
  link("cycle_a", "cycle_b");
  dir("bs\\");
  dir("bs\\/s");
  write("bs\\/s/inner.dat", "i");
  dir("bs\\s");
  write("bs\\s/other.dat", "o");
  dir("long");
  std::vector<std::string> names;
  for (size_t length = root.size() + 5; length < PATH_MAX + 600; length += 201) {
    names.push_back(std::string(196, 'd') + (length > PATH_MAX - 450 ? ".dat" : "0000"));
  }
  ASSERT_TRUE(MakeChain(root + "/long", names));
}

// One walk of root through hostlayer_WalkDir with the given reader
// threads: its code, list and header text.
struct WalkResult {
  ResultCode rc = RC_OK;
  Entries entries;
  std::string headers = "(null)";
  int readers = 0;
  uint32_t delivered = 0;  // directories the walk took over from the readers
};
WalkResult WalkWith(const std::string &root, int threads, int32_t recursive = 1,
                    bool checkDuplicates = false) {
  Registry registry(checkDuplicates);
  hostlayer::ReadAhead readAhead = {threads, 1, 0, 0, 0};
  WalkResult result;
  result.rc = hostlayer::hostlayer_WalkDir(&registry.data, nullptr, root.c_str(),
                                           &registry.data.brokerHeader, &registry.data.fileList,
                                           recursive, 1, nullptr, &readAhead);
  result.entries = EntriesOf(registry.data.fileList);
  if (registry.data.brokerHeader != nullptr) result.headers = registry.data.brokerHeader;
  result.readers = readAhead.started;
  result.delivered = readAhead.delivered;
  return result;
}

// Scans root as a registry with checking off and compares the list and the
// header text with the reference walk, recursive and not: through
// hostlayer_FindFiles as an engine calls it, on the caller's thread alone,
// and with seven reader threads from the first directory on.
void ExpectScanAsTheEnumerationSees(const std::string &root) {
  for (int32_t recursive : {1, 0}) {
    SCOPED_TRACE(testing::Message() << "recursive " << recursive);
    ReferenceScan reference;
    reference.recursive = recursive == 1;
    reference.Walk(root);
    Registry registry;
    ASSERT_EQ(registry.Find({root.c_str()}, recursive, true), RC_OK);
    Entries found = EntriesOf(registry.data.fileList);
    EXPECT_EQ(found.size(), reference.entries.size());
    for (size_t i = 0; i < found.size() && i < reference.entries.size(); ++i) {
      EXPECT_EQ(found[i], reference.entries[i]) << "entry " << i;
    }
    ASSERT_NE(registry.data.brokerHeader, nullptr);
    EXPECT_EQ(std::string(registry.data.brokerHeader), reference.headers);
    for (int threads : {1, 8}) {
      WalkResult walked = WalkWith(root, threads, recursive);
      EXPECT_EQ(walked.rc, RC_OK) << threads << " threads";
      EXPECT_EQ(walked.entries, reference.entries) << threads << " threads";
      EXPECT_EQ(walked.headers, reference.headers) << threads << " threads";
      EXPECT_EQ(walked.readers, recursive == 1 ? threads - 1 : 0);
    }
  }
}

// The scan takes entry types from the directory and opens subdirectories
// relative to their parent; what it registers, in which order, must stay
// what a stat of every full path gives.
TEST(Scan, RegistersWhatAStatOfEveryFullPathWouldSee) {
  TempDir dir;
  RemovedAtEnd emptied{dir.path()};
  BuildTreeOfEveryKind(dir.path());
  ReferenceScan reference;
  reference.Walk(dir.path());
  // The tree reaches each rule: past PATH_MAX a directory named like a data
  // file counts by its name, and joined paths without a "/" name other
  // entries. (A path through more than 40 links no longer resolves, but
  // where it stops is no fixed rule: while mounts change anywhere on the
  // machine, the kernel gives ELOOP for some paths of 30 links.)
  auto registered = [&](const std::string &ending) {
    for (const auto &entry : reference.entries) {
      if (EndsWith(entry.second, ending.c_str())) return true;
    }
    return false;
  };
  EXPECT_TRUE(registered(std::string(196, 'd') + ".dat"));
  EXPECT_TRUE(registered("bs\\s/other.dat"));
  ExpectScanAsTheEnumerationSees(dir.path());
}

// A file system that gives no entry types: every entry is asked for.
TEST(Scan, EntriesOfUnknownTypeAreAskedFor) {
  TempDir dir;
  const std::string mounted = dir.MakeDir("mnt");
  hostlayer_test::LoopImage loop(dir / "image", mounted, "16M", "mke2fs -q -t ext2 -O ^filetype");
  if (!loop.mounted()) GTEST_SKIP() << "cannot mount an ext2 image without entry types";
  std::string root = mounted + "/tree";
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  DIR *probe = opendir(mounted.c_str());
  ASSERT_NE(probe, nullptr);
  const dirent *first = readdir(probe);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->d_type, DT_UNKNOWN);
  closedir(probe);
  BuildTreeOfEveryKind(root);
  ExpectScanAsTheEnumerationSees(root);
  EXPECT_TRUE(loop.Unmount());  // the scans left nothing open in it
}

// A user who may list a directory but not look names up in it sees every
// entry's stat fail: each then counts by its name, directories included.
TEST(Scan, InADirectoryThatCannotBeSearchedNamesDecide) {
  SKIP_UNLESS_ROOT("to scan as uid 65534");
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  std::string locked = dir.MakeDir("locked");
  dir.MakeDir("locked/x.dat");
  dir.Write("locked/x.dat/in.dat", "i");
  dir.MakeDir("locked/sub");
  dir.Write("locked/sub/b.dat", "b");
  dir.Write("locked/f.dat", "f");
  dir.MakeDir("unreadable");
  dir.Write("unreadable/u.dat", "u");
  dir.Write("top.dat", "t");
  ASSERT_EQ(chmod(locked.c_str(), 0644), 0);
  ASSERT_EQ(chmod((dir / "unreadable").c_str(), 0311), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(hostlayer_test::kNobody) != 0 || setuid(hostlayer_test::kNobody) != 0) _exit(3);
    ReferenceScan reference;
    reference.Walk(dir.path());
    Registry registry;
    if (registry.Find({dir.path().c_str()}) != RC_OK) _exit(4);
    bool byName = reference.entries.size() == 3;  // top.dat, f.dat, x.dat
    _exit(EntriesOf(registry.data.fileList) == reference.entries && byName ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the scan differs from the reference walk, "
                                       "3: no user 65534, 4: the scan failed";
}

// Running out of descriptors is a failure, except at a link back up the walk
// path, which is never entered and so needs none. A walk over directories
// read whole holds one descriptor at a time, not one for each depth: it may
// get through where the walk alone ran short, never end short with RC_OK.
TEST(Scan, OutOfDescriptorsFailsExceptAtALoop) {
  TempDir loop, real;
  loop.Write("a.dat", "a");
  ASSERT_EQ(symlink(".", (loop / "self").c_str()), 0);
  real.Write("a.dat", "a");
  real.MakeDir("sub");
  real.Write("sub/b.dat", "b");
  struct Case {
    const TempDir &tree;
    ResultCode rc;
  } cases[] = {{loop, RC_OK}, {real, RC_SYSTEM}};
  for (const Case &c : cases) {
    const Entries full = WalkWith(c.tree.path(), 1).entries;
    for (int threads : {1, 0, 8}) {
      SCOPED_TRACE(testing::Message() << c.tree.path() << ", " << threads << " threads");
      // The lowest free number is the one descriptor left: the tree's own.
      int lowest = open("/dev/null", O_RDONLY);
      ASSERT_GE(lowest, 0);
      close(lowest);
      struct rlimit saved;
      ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
      struct rlimit lowered = saved;
      lowered.rlim_cur = static_cast<rlim_t>(lowest) + 1;
      ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
      WalkResult walked = WalkWith(c.tree.path(), threads);
      ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
      if (threads == 1 || walked.rc != RC_OK) {
        EXPECT_EQ(walked.rc, c.rc);
        EXPECT_TRUE(std::equal(walked.entries.begin(), walked.entries.end(), full.begin()));
      } else {
        EXPECT_EQ(walked.entries, full);
      }
      EXPECT_EQ(walked.readers, 0) << "readers started with no descriptor to spare";
    }
  }
}

// A tree of groups x dirs directories, each holding a few data files and a
// directory of many, so that the readers have work at every depth and the
// walk reads directories of more than one block.
void BuildWideTree(const TempDir &dir, int groups, int dirs, int many = 1500) {
  for (int g = 0; g < groups; ++g) {
    std::string group = "Group" + std::to_string(g);
    dir.MakeDir(group);
    dir.Write(group + "/g" + std::to_string(g) + ".hdr", "G" + std::to_string(g) + ";");
    for (int d = 0; d < dirs; ++d) {
      std::string sub = group + "/Dir" + std::to_string(d);
      dir.MakeDir(sub);
      for (int f = 0; f < 3; ++f) {
        dir.Write(sub + "/Voice_G" + std::to_string(g) + "_D" + std::to_string(d) + "_F" +
                      std::to_string(f) + ".dat",
                  "v");
      }
    }
  }
  dir.MakeDir("many");
  for (int f = 0; f < many; ++f) {
    dir.Write("many/a_rather_long_name_that_fills_a_block_sooner_" + std::to_string(f) + ".dat",
              "m");
  }
}

// A directory is read in blocks of 32 KiB, one block for each depth of the
// walk: a walk that enters subdirectories in the middle of a directory of
// many blocks, at two depths, still gives every entry once, in the order
// readdir gives them.
TEST(Scan, DirectoriesOfManyBlocksGiveEveryEntryOnceInReaddirOrder) {
  TempDir dir;
  const std::string filler(60, 'n');
  dir.MakeDir("big");
  for (int f = 0; f < 1500; ++f) dir.Write("big/" + filler + std::to_string(f) + ".dat", "b");
  for (int d = 0; d < 20; ++d) {
    std::string sub = "big/Sub" + std::to_string(d);
    dir.MakeDir(sub);
    dir.Write(sub + "/in" + std::to_string(d) + ".dat", "s");
  }
  for (int f = 0; f < 800; ++f) dir.Write("big/Sub3/" + filler + "x" + std::to_string(f) + ".dat", "d");
  Entries expected;
  ExpectedScan(dir.path(), true, &expected);
  ASSERT_EQ(expected.size(), 1500u + 20u + 800u);
  for (int threads : {1, 8}) {
    WalkResult walked = WalkWith(dir.path(), threads);
    EXPECT_EQ(walked.rc, RC_OK);
    EXPECT_EQ(walked.entries, expected) << threads << " threads";
  }
}

// Reader threads change nothing a scan gives, also where it fails part-way:
// the same code, the same entries before the failure, the same header text,
// whether the walk took directories over from the readers or read them
// itself. How many it takes over depends on timing: each case runs until
// some were, so that the comparison covers directories taken over.
TEST(Scan, ReaderThreadsGiveTheOutcomeOfTheWalkAlone) {
  TempDir dir;
  BuildWideTree(dir, 4, 12);
  struct Case {
    const char *fault;
    bool checkDuplicates;
    ResultCode rc;
  } cases[] = {
      {"", false, RC_OK},
      {"", true, RC_OK},
      {"Group3/Dir7/Voice_G0_D2_F1.dat", true, RC_ID_CONFLICT},  // the same id twice
      {"Group2/Dir5/broken.hdr", false, RC_FILE_OPEN},           // a header that will not open
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fault);
    std::string planted = c.fault[0] != '\0' ? dir / c.fault : "";
    if (!planted.empty() && strstr(c.fault, ".hdr") != nullptr) {
      ASSERT_EQ(symlink("nowhere", planted.c_str()), 0);
    } else if (!planted.empty()) {
      dir.Write(c.fault, "twice");
    }
    WalkResult alone = WalkWith(dir.path(), 1, 1, c.checkDuplicates);
    EXPECT_EQ(alone.rc, c.rc);
    EXPECT_EQ(alone.delivered, 0u);
    uint32_t delivered = 0;
    for (int attempt = 0; attempt < 50 && delivered == 0; ++attempt) {
      for (int threads : {2, 8, 32}) {
        WalkResult read = WalkWith(dir.path(), threads, 1, c.checkDuplicates);
        EXPECT_EQ(read.readers, threads - 1);
        EXPECT_EQ(read.rc, alone.rc) << threads;
        EXPECT_EQ(read.entries, alone.entries) << threads;
        EXPECT_EQ(read.headers, alone.headers) << threads;
        delivered += read.delivered;
      }
    }
    EXPECT_GT(delivered, 0u) << "no directory was ever taken over from a reader";
    if (!planted.empty()) ASSERT_EQ(unlink(planted.c_str()), 0);
  }
}

// A random tree of about `budget` directories below top: deep chains and
// wide levels, empty directories, directories of more records than a
// hand-over block holds, links to directories up and across the tree, a
// directory that cannot be read, header files, and data files whose ids
// repeat across directories.
void BuildRandomTree(const TempDir &dir, uint32_t seed, int budget) {
  std::mt19937 random(seed);
  auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };
  std::vector<std::string> made = {""};
  for (int n = 0; n < budget; ++n) {
    // Mostly below a recent directory (deep), sometimes anywhere (wide).
    size_t at = chance(60) ? made.size() - 1 - random() % std::min<size_t>(made.size(), 3)
                           : random() % made.size();
    std::string sub = made[at] + (made[at].empty() ? "" : "/") + "D" + std::to_string(n);
    dir.MakeDir(sub);
    made.push_back(sub);
    int files = chance(20) ? 0 : chance(3) ? 300 : static_cast<int>(random() % 12);
    for (int f = 0; f < files; ++f) {
      std::string name = files > 100 ? std::string(40, 'w') + std::to_string(f) : "f" + std::to_string(random() % 30);
      dir.Write(sub + "/" + name + ".dat", "d");
    }
    if (chance(15)) dir.Write(sub + "/h" + std::to_string(n) + ".hdr", "H" + std::to_string(n) + ";");
  }
  // Links from some directories to an ancestor (a loop, walked once) or to
  // a leaf (walked again by its other path), so that the walk stays small.
  std::vector<std::string> leaves;
  for (const std::string &a : made) {
    bool leaf = std::none_of(made.begin(), made.end(), [&](const std::string &b) {
      return b.size() > a.size() && b.compare(0, a.size() + 1, a + "/") == 0;
    });
    if (leaf && !a.empty()) leaves.push_back(a);
  }
  for (size_t i = 1; i < made.size(); ++i) {
    if (!chance(10)) continue;
    const std::string &from = made[i];
    std::string target = chance(50) ? from.substr(0, from.find('/') == std::string::npos ? 0 : from.find('/'))
                                    : leaves[random() % leaves.size()];
    if (target == from) continue;
    EXPECT_EQ(symlink((dir / target).c_str(), (dir / (from + "/L" + std::to_string(i))).c_str()), 0);
  }
  if (budget > 4) chmod((dir / made[1 + random() % (made.size() - 1)]).c_str(), 0);
}

// A random tree of the shape of a game's data below top: about `files` data
// files, log-normal counts a directory (median 6, a long tail), depth up to
// 8, names of about 60 bytes with ids that repeat now and then, a header
// file in some directories.
void BuildGameTree(const TempDir &dir, uint32_t seed, int files) {
  std::mt19937 random(seed);
  std::lognormal_distribution<double> perDirectory(std::log(6.0), 1.0);
  std::vector<std::string> made = {""};
  std::vector<int> depth = {0};
  for (int placed = 0, n = 0; placed < files; ++n) {
    size_t parent = random() % made.size();
    if (depth[parent] >= 8) continue;
    std::string sub = made[parent] + (made[parent].empty() ? "" : "/") + "Area" + std::to_string(n) + "_Set";
    dir.MakeDir(sub);
    made.push_back(sub);
    depth.push_back(depth[parent] + 1);
    int count = std::min(static_cast<int>(perDirectory(random)), files - placed);
    for (int f = 0; f < count; ++f, ++placed) {
      // One id in twenty also stands in another directory.
      int number = random() % 20 == 0 ? static_cast<int>(random() % (placed + 1)) : placed;
      dir.Write(sub + "/Voice_Level" + std::to_string(n % 9) + "_Dialogue_Speaker_Line_Take_" +
                    std::to_string(number) + ".dat",
                "g");
    }
    if (random() % 10 == 0) dir.Write(sub + "/area" + std::to_string(n) + ".hdr", "A" + std::to_string(n) + ";");
  }
}

// Model test: over random trees of both shapes the walk with readers gives
// what the walk alone gives, at every thread count, whatever the readers'
// timing, with duplicate checking off and on (where a repeated id ends the
// scan part-way); some of the runs take directories from the readers.
TEST(Scan, ReaderThreadsMatchTheWalkAloneOnRandomTrees) {
  uint32_t delivered = 0;
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    TempDir dir;
    if (seed % 2 == 0) {
      BuildGameTree(dir, seed, 200 + static_cast<int>(seed) * 40);
    } else {
      BuildRandomTree(dir, seed, 30 + static_cast<int>(seed) * 15);
    }
    for (bool checking : {false, true}) {
      const WalkResult alone = WalkWith(dir.path(), 1, 1, checking);
      for (int threads = 2; threads <= hostlayer::kMaxScanThreads; ++threads) {
        if (checking && threads % 5 != 0) continue;
        WalkResult read = WalkWith(dir.path(), threads, 1, checking);
        EXPECT_EQ(read.readers, threads - 1);
        EXPECT_EQ(read.rc, alone.rc) << threads << " threads";
        EXPECT_EQ(read.entries, alone.entries) << threads << " threads";
        EXPECT_EQ(read.headers, alone.headers) << threads << " threads";
        delivered += read.delivered;
      }
    }
  }
  EXPECT_GT(delivered, 0u) << "no directory was ever taken from a reader";
}

// A scan with checking on of files registered before (the same full paths)
// counts them where the walk alone counts them, and links only the others,
// in the same order: whether part of the tree (one group, one directory) or
// all of it was registered first. The entries the readers made for the
// counted files are freed, with nothing left over under the sanitizers.
TEST(Scan, ReaderThreadsCountFilesRegisteredBeforeAsTheWalkAlone) {
  TempDir dir;
  BuildWideTree(dir, 3, 8);
  for (const char *before : {"", "Group1", "Group2/Dir5"}) {
    SCOPED_TRACE(before);
    const std::string first = dir / before;
    std::vector<std::pair<Entries, std::vector<uint32_t>>> outcomes;
    for (int threads : {1, 2, 8}) {
      Registry registry(true);
      ASSERT_EQ(hostlayer::hostlayer_WalkDir(&registry.data, nullptr, first.c_str(), nullptr,
                                             &registry.data.fileList, 1, 1),
                RC_OK);
      hostlayer::ReadAhead readAhead = {threads, 1, 0, 0, 0};
      EXPECT_EQ(hostlayer::hostlayer_WalkDir(&registry.data, nullptr, dir.path().c_str(), nullptr,
                                             &registry.data.fileList, 1, 1, nullptr, &readAhead),
                RC_OK);
      EXPECT_EQ(readAhead.started, threads - 1);
      std::vector<uint32_t> counts;
      for (const FileEntry *e = registry.data.fileList; e != nullptr; e = e->next) {
        counts.push_back(e->refCount);
      }
      outcomes.emplace_back(EntriesOf(registry.data.fileList), counts);
    }
    EXPECT_EQ(std::count(outcomes[0].second.begin(), outcomes[0].second.end(), 2u),
              static_cast<long>(WalkWith(first, 1).entries.size()));
    for (size_t i = 1; i < outcomes.size(); ++i) EXPECT_EQ(outcomes[i], outcomes[0]) << i;
  }
}

// A removal walked with readers takes the files of the tree it walks, as the
// walk alone does: a tree registered twice under two roots (every id twice,
// checking off) keeps the other root's entries whichever root goes.
TEST(Scan, ReaderThreadsRemoveTheFilesOfTheWalkedTreeAsTheWalkAlone) {
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    TempDir trees[2];
    for (TempDir &tree : trees) {
      if (seed % 2 == 0) {
        BuildGameTree(tree, seed, 300);
      } else {
        BuildRandomTree(tree, seed, 60);
      }
    }
    const std::string first = trees[0].path(), second = trees[1].path();
    for (const std::string &gone : {first, second}) {
      const std::string &kept = gone == first ? second : first;
      const Entries want = WalkWith(kept, 1).entries;
      for (int threads : {1, 2, 8}) {
        Registry registry;
        for (const std::string &root : {first, second}) {
          ASSERT_EQ(hostlayer::hostlayer_WalkDir(&registry.data, nullptr, root.c_str(), nullptr,
                                                 &registry.data.fileList, 1, 1),
                    RC_OK);
        }
        hostlayer::ReadAhead readAhead = {threads, 1, 0, 0, 0};
        EXPECT_EQ(hostlayer::hostlayer_WalkDir(&registry.data, nullptr, gone.c_str(), nullptr,
                                               &registry.data.fileList, 1, 0, nullptr, &readAhead),
                  RC_OK);
        EXPECT_EQ(readAhead.started, threads - 1);
        EXPECT_EQ(EntriesOf(registry.data.fileList), want) << threads << " threads, " << gone;
      }
    }
  }
}

// Readers start at the sixteenth directory the walk opens, once the walk has
// run long enough: a smaller tree, or one read faster than the threads would
// start, is walked alone.
TEST(Scan, ReaderThreadsStartAtTheSixteenthDirectoryOfAWalkThatTakesLong) {
  struct Case {
    int directories;
    uint32_t micros;  // how long the walk must have run
    bool start;
  } cases[] = {{15, 0, false}, {16, 0, true}, {40, 0, true}, {40, UINT32_MAX, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.directories << " directories, " << c.micros << " us");
    TempDir dir;
    for (int d = 1; d < c.directories; ++d) {
      dir.MakeDir("Dir" + std::to_string(d));
      dir.Write("Dir" + std::to_string(d) + "/F" + std::to_string(d) + ".dat", "f");
    }
    Registry registry;
    hostlayer::ReadAhead readAhead = {4, hostlayer::kStartReadersAfter, c.micros, 0, 0};
    EXPECT_EQ(hostlayer::hostlayer_WalkDir(&registry.data, nullptr, dir.path().c_str(), nullptr,
                                           &registry.data.fileList, 1, 1, nullptr, &readAhead),
              RC_OK);
    EXPECT_EQ(EntriesOf(registry.data.fileList).size(), static_cast<size_t>(c.directories - 1));
    EXPECT_EQ(readAhead.started, c.start ? 3 : 0);
  }
}

// The default takes no processor other work is running on, no more than
// seven, and no more than half the directories waiting give work for.
TEST(Scan, DefaultReadersFollowIdleProcessorsAndWaitingDirectories) {
  struct Case {
    int allowed, runnableOthers;
    uint32_t waiting;
    int readers;
  } cases[] = {
      {1, 0, 1000, 0},  {2, 0, 1000, 1},  {4, 0, 1000, 3},   {15, 0, 1000, 7},  {64, 0, 1000, 7},
      {15, 7, 1000, 7}, {15, 10, 1000, 4}, {15, 14, 1000, 0}, {15, 40, 1000, 0}, {15, 0, 6, 3},
      {15, 0, 1, 0},    {8, -1, 1000, 7},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(hostlayer::DefaultReaders(c.allowed, c.runnableOthers, c.waiting), c.readers)
        << c.allowed << " allowed, " << c.runnableOthers << " busy, " << c.waiting << " waiting";
  }
  EXPECT_GE(hostlayer::AllowedProcessors(), 1);
  EXPECT_GE(hostlayer::RunnableOthers(), 0);
  // A walk that waited a fifth of its time or more for a processor takes none.
  struct Wait {
    int64_t waitedNanos, ranMicros;
    bool busy;
  } waits[] = {{0, 1000, false}, {199999, 1000, false}, {200000, 1000, true},
               {900000, 1000, true}, {0, 0, false}};
  for (const Wait &w : waits) {
    EXPECT_EQ(hostlayer::WaitedForProcessors(w.waitedNanos, w.ranMicros), w.busy)
        << w.waitedNanos << " ns waited in " << w.ranMicros << " us";
  }
}

// Readers hold descriptors while they read; where the walk then runs short,
// it must still end as it would alone: descriptors are taken up until only
// `spare` are free, and the walk with readers fails as the walk without, or,
// where it took over from the readers directories it would have held open,
// gets further: a longer beginning of the list with the same failure, or
// the whole list with RC_OK (never a short list as a success, never another
// failure).
TEST(Scan, ReaderThreadsNeverTakeTheWalksDescriptors) {
  TempDir wide;
  BuildWideTree(wide, 2, 20);
  const Entries full = WalkWith(wide.path(), 1).entries;
  for (int spare : {1, 2, 3, 4}) {
    SCOPED_TRACE(testing::Message() << spare << " descriptors free");
    // In a child, whose descriptor limit can be lowered to one that fills.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      struct rlimit limit;
      if (getrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(10);
      if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > 512) limit.rlim_cur = 512;
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(10);
      std::vector<int> taken;
      for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) taken.push_back(fd);
      if (errno != EMFILE) _exit(11);
      for (int i = 0; i < spare && !taken.empty(); ++i) {
        close(taken.back());
        taken.pop_back();
      }
      WalkResult alone = WalkWith(wide.path(), 1);
      WalkResult read = WalkWith(wide.path(), 8);
      if (alone.rc != (spare >= 3 ? RC_OK : RC_SYSTEM)) _exit(12);  // top, group and leaf at once
      if (read.rc != alone.rc && read.rc != RC_OK) _exit(13);
      if (read.rc == RC_OK && read.entries != full) _exit(14);
      if (read.rc != RC_OK && (read.entries.size() < alone.entries.size() ||
                               read.entries.size() >= full.size() ||
                               !std::equal(read.entries.begin(), read.entries.end(), full.begin()))) {
        _exit(15);
      }
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "10: no lower limit, 11: no EMFILE, 12: the walk alone, 13: another failure, "
           "14: a short list as a success, 15: not a longer beginning";
  }
}

// Every allocation of a scan may fail, the directory streams' included: the
// scan then fails with RC_OUT_OF_MEMORY (a directory that cannot be opened
// for want of memory is no missing directory), and what it registered before
// is a beginning of the full list. (Header files are left out: an open that
// fails for want of memory is an open failure.)
TEST(Scan, EveryAllocationFailureEndsTheScanWithOutOfMemory) {
  REQUIRE_ALLOCATION_CONTROL();
  TempDir dir;
  dir.Write("a.dat", "a");
  dir.MakeDir("sub");
  dir.Write("sub/b.dat", "b");
  ASSERT_EQ(symlink("sub", (dir / "linked").c_str()), 0);
  Registry whole;
  ASSERT_EQ(whole.Find({dir.path().c_str()}, 1, true), RC_OK);
  const Entries all = EntriesOf(whole.data.fileList);
  ASSERT_EQ(all.size(), 3u);
  DataClass data{};
  const char *paths[] = {dir.path().c_str()};
  ResultCode rc = RC_OK;
  long points = hostlayer_test::SweepAllocationFailures(
      [&](long) {
        data = DataClass{};
        rc = hostlayer_FindFiles(&data, nullptr, 1, paths, &data.brokerHeader, &data.fileList, 1);
      },
      [&](long k) {
        Entries found = EntriesOf(data.fileList);
        if (rc == RC_OK) {
          EXPECT_EQ(found, all) << k;
        } else {
          EXPECT_EQ(rc, RC_OUT_OF_MEMORY) << k;
          EXPECT_LT(found.size(), all.size()) << k;
          EXPECT_TRUE(std::equal(found.begin(), found.end(), all.begin())) << k;
        }
        hostlayer_FreeFiles(nullptr, data.brokerHeader, data.fileList);
      });
  EXPECT_GE(points, 10);
}

// Every allocation of a walk may fail, on the walk's thread and on the
// readers' alike, the ones the C library makes to start a thread among them:
// each outcome with readers from the first directory on is one the walk
// alone gives when one of its allocations fails (the same code, the same
// beginning of the list, the same header text), and nothing stays. A reader
// that runs short hands its directory back to the walk, which reads it
// itself.
TEST(Scan, EveryAllocationFailureWithReaderThreadsEndsAsTheWalkAlone) {
  REQUIRE_ALLOCATION_CONTROL();
  TempDir dir;
  BuildWideTree(dir, 2, 3, 2);
  dir.MakeDir("Group1/Dir2/deeper");
  dir.Write("Group1/Dir2/deeper/last.dat", "l");
  dir.Write("Group1/Dir2/deeper/h.hdr", "H;");
  const WalkResult whole = WalkWith(dir.path(), 8);
  ASSERT_EQ(whole.rc, RC_OK);
  ASSERT_EQ(whole.readers, 7);
  // Kept without allocating, since the sweep counts the blocks of each step.
  struct Outcome {
    ResultCode rc;
    size_t entries;
    char headers[64];
    bool operator==(const Outcome &o) const {
      return rc == o.rc && entries == o.entries && strcmp(headers, o.headers) == 0;
    }
  };
  auto outcomeOf = [](ResultCode rc, size_t entries, const std::string &headers) {
    Outcome outcome = {rc, entries, {}};
    snprintf(outcome.headers, sizeof outcome.headers, "%s", headers.c_str());
    return outcome;
  };
  std::vector<Outcome> alone;
  alone.reserve(4096);
  alone.push_back(outcomeOf(RC_OK, whole.entries.size(), whole.headers));
  for (int threads : {1, 8, 3}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    DataClass data{};
    hostlayer::ReadAhead readAhead = {threads, 1, 0, 0, 0};
    ResultCode rc = RC_OK;
    long points = hostlayer_test::SweepAllocationFailures(
        [&](long) {
          data = DataClass{};
          rc = hostlayer::hostlayer_WalkDir(&data, nullptr, dir.path().c_str(), &data.brokerHeader,
                                            &data.fileList, 1, 1, nullptr, &readAhead);
        },
        [&](long k) {
          Entries found = EntriesOf(data.fileList);
          Outcome outcome = outcomeOf(rc, found.size(), registry_test::Text(data.brokerHeader));
          EXPECT_TRUE(std::equal(found.begin(), found.end(), whole.entries.begin())) << k;
          if (threads == 1) {
            // A header file whose stream cannot be had for want of memory is
            // one that could not be opened.
            EXPECT_TRUE(rc == RC_OK || rc == RC_OUT_OF_MEMORY || rc == RC_FILE_OPEN) << k << ": " << rc;
            if (std::find(alone.begin(), alone.end(), outcome) == alone.end()) alone.push_back(outcome);
          } else {
            EXPECT_NE(std::find(alone.begin(), alone.end(), outcome), alone.end())
                << k << ": " << rc << " after " << found.size() << " entries, headers "
                << outcome.headers;
          }
          hostlayer_FreeFiles(nullptr, data.brokerHeader, data.fileList);
        },
        /*anyThread=*/true);
    EXPECT_GE(points, 10);
  }
}

TEST(Scan, UnregisteringStopsAtStoredDataOnTheLastReference) {
  TempDir dir;
  for (const char *name : {"a.dat", "b.dat", "c.dat", "d.dat"}) dir.Write(name, "x");
  Registry registry(true);
  ASSERT_EQ(registry.Find({dir.path().c_str()}), RC_OK);
  ASSERT_EQ(registry.Find({dir.path().c_str()}), RC_OK);
  EXPECT_EQ(registry_test::CountsOf(registry.data.fileList), (std::vector<uint32_t>{2, 2, 2, 2}));
  ASSERT_EQ(registry.Remove({dir.path().c_str()}), RC_OK);
  EXPECT_EQ(registry_test::CountsOf(registry.data.fileList), (std::vector<uint32_t>{1, 1, 1, 1}));

  // Guard the third file in readdir order: the two before it go, it and the
  // one after it stay.
  std::vector<std::string> order = ReaddirOrder(dir.path());
  std::string guarded = order[2].substr(0, 1);
  FileEntry *entry = nullptr;
  char *path = nullptr;
  uintptr_t stored = 0;
  ASSERT_EQ(hostlayer_data_GetEntry(&registry.data, guarded.c_str(), &entry, &path, &stored),
            RC_OK);
  hostlayer_data_StoreData(entry, 7);
  EXPECT_EQ(registry.Remove({dir.path().c_str()}), RC_IN_USE);
  Entries left;
  for (size_t i = 2; i < order.size(); ++i)
    left.emplace_back(order[i].substr(0, 1), dir / order[i]);
  std::sort(left.begin(), left.end());
  Entries found = EntriesOf(registry.data.fileList);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, left);

  hostlayer_data_RemoveData(entry);
  EXPECT_EQ(registry.Remove({dir.path().c_str()}), RC_OK);
  EXPECT_EQ(registry.data.fileList, nullptr);
  EXPECT_EQ(registry.Remove({dir.path().c_str()}), RC_OK);  // nothing registered: no failure
}

}  // namespace
