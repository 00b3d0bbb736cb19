// The commit of the pair of cache files under real faults: a writer cut
// before each of its file-changing calls in every placement of the files, a
// rename refused after the decision, a writer slow to sync, two writers
// through two spellings of one pair, no flock, and a cut commit followed by
// a store naming another header. After each, a start-up reads one store's
// pair whole, and the next store leaves only the pair.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commit/file_calls.h"
#include "hostlayer.h"
#include "support/cache_pairs.h"
#include "support/child_process.h"
#include "support/file_size_cap.h"
#include "support/mounts.h"
#include "support/read_file.h"
#include "support/temp_dir.h"

namespace {

using commit_test::ArmFileCalls;
using commit_test::FileCallFaults;
using hostlayer_test::PairOfStore;
using hostlayer_test::ReadWholeFile;
using hostlayer_test::StorePair;
using hostlayer_test::TempDir;
using hostlayer_test::TwoWritersInTurn;
using Failures = std::vector<uint32_t>;
using Names = std::vector<std::string>;

// Pairs 0..kStores-1 are the ones the tests store.
constexpr int kStores = 6;

int StoreOfStartUp(const std::string &header, const std::string &list) {
  return hostlayer_test::StoreOfStartUp(header, list, kStores);
}

Names NamesIn(const std::string &dir) {
  Names names;
  if (DIR *stream = opendir(dir.c_str())) {
    while (dirent *entry = readdir(stream)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(stream);
  }
  std::sort(names.begin(), names.end());
  return names;
}

ino_t InodeOf(const std::string &path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// How a child that stored ended: exited with 0 (stored) or 1 (failed), or
// cut.
struct ChildEnd {
  bool exited;
  int status;
  bool cut;
};

ChildEnd StoreInChild(const FileCallFaults &faults, int k, const std::string &header,
                      const std::string &list) {
  pid_t child = fork();
  if (child == 0) {
    ArmFileCalls(faults);
    ResultCode rc = StorePair(k, header, list);
    _exit(rc == RC_OK ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  bool cut = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  return {WIFEXITED(status), WIFEXITED(status) ? WEXITSTATUS(status) : -1, cut};
}

// Where the pair of a placement case stands: the paths the stores name, and
// the names each directory holds after a whole store.
struct Layout {
  std::string header, list;
  std::vector<std::pair<std::string, Names>> directories;
  std::vector<std::pair<std::string, std::string>> links;  // second link of each file kept
  std::unique_ptr<hostlayer_test::BindMount> mount;
  std::string skip;  // why the case cannot be made here
};

struct Placement {
  const char *what;
  // Stores pair 0 and makes the case around it in dir.
  std::function<void(const TempDir &dir, Layout *layout)> make;
};

void Plain(const TempDir &dir, Layout *layout) {
  layout->header = dir / "h";
  layout->list = dir / "l";
  ASSERT_EQ(StorePair(0, layout->header, layout->list), RC_OK);
  layout->directories = {{dir.path(), {"h", "l"}}};
}

void SecondLink(const TempDir &dir, Layout *layout, const std::string &name) {
  ASSERT_EQ(link((dir / name).c_str(), (dir / (name + ".link")).c_str()), 0);
  layout->links.push_back({dir / name, dir / (name + ".link")});
  Names &names = layout->directories[0].second;
  names.push_back(name + ".link");
  std::sort(names.begin(), names.end());
}

const Placement kPlacements[] = {
    {"both renamed", Plain},
    {"header with a second hard link",
     [](const TempDir &dir, Layout *layout) {
       Plain(dir, layout);
       SecondLink(dir, layout, "h");
     }},
    {"list with a second hard link",
     [](const TempDir &dir, Layout *layout) {
       Plain(dir, layout);
       SecondLink(dir, layout, "l");
     }},
    {"both with a second hard link",
     [](const TempDir &dir, Layout *layout) {
       Plain(dir, layout);
       SecondLink(dir, layout, "h");
       SecondLink(dir, layout, "l");
     }},
    {"header mounted onto its path",
     [](const TempDir &dir, Layout *layout) {
       Plain(dir, layout);
       layout->mount = std::make_unique<hostlayer_test::BindMount>(dir / "h", dir / "h");
       if (!layout->mount->mounted()) layout->skip = "cannot bind-mount a file here";
     }},
    {"list through a file symlink",
     [](const TempDir &dir, Layout *layout) {
       ASSERT_EQ(symlink("real.lst", (dir / "l.lnk").c_str()), 0);
       layout->header = dir / "h";
       layout->list = dir / "l.lnk";
       ASSERT_EQ(StorePair(0, layout->header, layout->list), RC_OK);
       layout->directories = {{dir.path(), {"h", "l.lnk", "real.lst"}}};
     }},
    {"header in another directory",
     [](const TempDir &dir, Layout *layout) {
       layout->header = dir.MakeDir("other") + "/h";
       layout->list = dir / "l";
       ASSERT_EQ(StorePair(0, layout->header, layout->list), RC_OK);
       layout->directories = {{dir.path(), {"l", "other"}}, {dir / "other", {"h"}}};
     }},
};

// Only the pair (and what the case made around it) stands, and each second
// link still shares its file's bytes.
void ExpectOnlyThePair(const Layout &layout, const std::string &when) {
  for (const auto &[dir, names] : layout.directories) EXPECT_EQ(NamesIn(dir), names) << when;
  for (const auto &[file, other] : layout.links) {
    EXPECT_EQ(InodeOf(file), InodeOf(other)) << when << ": the second link of " << file << " was cut";
  }
}

// A store of pair 1 over pair 0, cut just before its k-th file-changing
// call for k = 1, 2, ... until it runs whole. After each cut a start-up
// reads pair 0 or pair 1 whole, and the next store (of pair 0 again) leaves
// only the pair.
TEST(CachePairCommit, ACutBeforeAnyCallLeavesOneWholePairInEveryPlacement) {
  for (const Placement &placement : kPlacements) {
    SCOPED_TRACE(placement.what);
    TempDir dir;
    Layout layout;
    placement.make(dir, &layout);
    if (HasFatalFailure()) return;
    if (!layout.skip.empty()) {
      printf("%s: skipped: %s\n", placement.what, layout.skip.c_str());
      fflush(stdout);
      continue;
    }
    int cuts = 0, readOld = 0, readNew = 0;
    for (long k = 1;; ++k) {
      FileCallFaults faults;
      faults.cutAt = k;
      ChildEnd end = StoreInChild(faults, 1, layout.header, layout.list);
      if (end.exited && end.status == 0) break;
      ASSERT_TRUE(end.cut) << "the store failed before call " << k;
      ++cuts;
      int read = StoreOfStartUp(layout.header, layout.list);
      EXPECT_TRUE(read == 0 || read == 1) << "cut before call " << k << " read " << read;
      (read == 0 ? readOld : readNew) += read == 0 || read == 1 ? 1 : 0;
      ASSERT_EQ(StorePair(0, layout.header, layout.list), RC_OK) << "after the cut before " << k;
      ExpectOnlyThePair(layout, "after the cut before call " + std::to_string(k));
      ASSERT_LT(k, 500) << "the store never ran whole";
    }
    EXPECT_EQ(StoreOfStartUp(layout.header, layout.list), 1);
    ExpectOnlyThePair(layout, "after the whole store");
    EXPECT_GT(readOld, 0);
    EXPECT_GT(readNew, 0);
    printf("%s: %d cut points, %d read the old pair, %d the new one\n", placement.what, cuts,
           readOld, readNew);
    fflush(stdout);  // before the next case's children inherit the buffer
  }
}

// A rename refused after the decision (a file mounted onto its path that
// the open could not tell, another file system): the bytes are copied into
// the target instead; with no room for the copy the store stops, a
// start-up reads the new pair through the marker, and the next store
// finishes that commit before its own (which fails here at its list, so
// what stays is the finished pair).
TEST(CachePairCommit, ARenameRefusedAfterTheDecisionIsCopiedOrLeftForTheNextStore) {
  struct Case {
    const char *what;
    int error;
    bool room;
  } cases[] = {{"EBUSY, room for the copy", EBUSY, true},
               {"EXDEV, room for the copy", EXDEV, true},
               {"EBUSY, no room", EBUSY, false},
               {"EXDEV, no room", EXDEV, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string header = dir / "h", list = dir / "l";
    ASSERT_EQ(StorePair(0, header, list), RC_OK);
    FileCallFaults faults;
    faults.refuseRenameOnto = "/l";
    faults.refuseErrno = c.error;
    faults.noRoomAfterRefusal = !c.room;
    ChildEnd end = StoreInChild(faults, 1, header, list);
    ASSERT_TRUE(end.exited);
    EXPECT_EQ(end.status, c.room ? 0 : 1);
    EXPECT_EQ(StoreOfStartUp(header, list), 1);
    if (c.room) {
      EXPECT_EQ(NamesIn(dir.path()), (Names{"h", "l"}));
      continue;
    }
    EXPECT_EQ(NamesIn(dir.path()), (Names{".h.pending~", ".l.commit~", ".l.pending~", "h", "l"}));
    hostlayer_test::FileSizeCap cap(1024);
    ASSERT_TRUE(cap.active());
    std::vector<FileEntry> big(2000);
    std::vector<std::string> ids(big.size());
    for (size_t i = 0; i < big.size(); ++i) {
      ids[i] = "id" + std::to_string(i);
      big[i] = FileEntry{};
      big[i].brokerId = &ids[i][0];
      big[i].fullPath = const_cast<char *>("/p/some/path.dat");
      big[i].next = i + 1 < big.size() ? &big[i + 1] : nullptr;
    }
    EXPECT_EQ(hostlayer_data_StoreDataFiles("next", &big[0], nullptr, nullptr, header.c_str(),
                                            list.c_str()),
              RC_WRITE);
    EXPECT_EQ(ReadWholeFile(header), PairOfStore(1).header);
    EXPECT_EQ(ReadWholeFile(list), PairOfStore(1).list);
    EXPECT_EQ(NamesIn(dir.path()), (Names{"h", "l"}));
  }
}

// A writer whose staged files take 4 s each to sync, beside a start-up:
// the start-up reads the whole old pair at once (a child that has not read
// within 2 s, a bound only a wait on the writer could reach, is ended).
TEST(CachePairCommit, AStartUpBesideASlowWritersStagingReadsTheStandingPair) {
  TempDir dir;
  std::string header = dir / "h", list = dir / "l";
  ASSERT_EQ(StorePair(0, header, list), RC_OK);
  pid_t writer = fork();
  if (writer == 0) {
    FileCallFaults faults;
    faults.slowStagedSyncMs = 4000;
    ArmFileCalls(faults);
    _exit(StorePair(1, header, list) == RC_OK ? 0 : 1);
  }
  ASSERT_GT(writer, 0);
  // Until the writer stages its first file (and sits in its sync).
  for (int i = 0; i < 500 && !hostlayer_test::Exists(dir / ".h.pending~"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(hostlayer_test::Exists(dir / ".h.pending~")) << "the writer never staged";
  uint32_t read = hostlayer_test::InChild([&]() -> uint32_t {
    alarm(2);
    return static_cast<uint32_t>(StoreOfStartUp(header, list));
  });
  EXPECT_EQ(read, 0u) << "not the standing pair whole (0xFFFFFFFF: no pair within 2 s)";
  int status = 0;
  waitpid(writer, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(StoreOfStartUp(header, list), 1);
}

// Start-ups beside a writer storing pair after pair, where files are
// renamed into place and where they are copied into place (a second hard
// link): a reader that takes no lock tells a copy made during its read
// from one made before, and every start-up reads one store's pair.
TEST(CachePairCommit, StartUpsBesideALiveWriterReadOnePairInEachPlacement) {
  const char *linked[] = {nullptr, "l", "h"};
  for (const char *name : linked) {
    SCOPED_TRACE(name == nullptr ? "both renamed" : std::string(name) + " copied into place");
    TempDir dir;
    std::string header = dir / "h", list = dir / "l";
    ASSERT_EQ(StorePair(0, header, list), RC_OK);
    if (name != nullptr) ASSERT_EQ(link((dir / name).c_str(), (dir / "second").c_str()), 0);
    pid_t writer = hostlayer_test::StartStoringWriter(header, list, kStores, 0);
    ASSERT_GT(writer, 0) << "the writer never stored";
    // At least 300 start-ups, and on until they have seen 20 stores.
    int failed = 0, mixed = 0, other = 0;
    int last = -3;
    for (int round = 0; round < 20000 && (round < 300 || other < 20); ++round) {
      int k = StoreOfStartUp(header, list);
      failed += k == -2 ? 1 : 0;
      mixed += k == -1 ? 1 : 0;
      other += k >= 0 && k != last ? 1 : 0;
      last = k;
    }
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    EXPECT_EQ(failed, 0) << "start-ups that failed";
    EXPECT_EQ(mixed, 0) << "start-ups that read a mixed pair";
    EXPECT_GE(other, 20) << "the writer stored too seldom while the start-ups ran";
  }
}

TEST(CachePairCommit, TwoWritersThroughTwoSpellingsOfOnePairTakeTurns) {
  TempDir dir;
  std::string real = dir.MakeDir("real");
  ASSERT_EQ(symlink("real", (dir / "alias").c_str()), 0);
  const std::string spellings[2] = {real, dir / "alias/../alias"};
  EXPECT_EQ(TwoWritersInTurn(spellings, [] {}, 100, kStores), (Failures{0, 0}));
  EXPECT_EQ(NamesIn(real), (Names{"h", "l"}));
}

// Where flock is refused (ENOLCK), the writers take turns through a lock
// file beside the list file; one whose holder died is taken over, one whose
// holder lives is waited for, within the bound, and the wait's failure
// says so.
TEST(CachePairCommit, WithoutFlockALockFileKeepsWritersApart) {
  FileCallFaults noFlock;
  noFlock.flockErrno = ENOLCK;
  {
    SCOPED_TRACE("two writers");
    TempDir dir;
    const std::string spellings[2] = {dir.path(), dir.path()};
    EXPECT_EQ(TwoWritersInTurn(spellings, [&] { ArmFileCalls(noFlock); }, 60, kStores),
              (Failures{0, 0}));
    EXPECT_EQ(NamesIn(dir.path()), (Names{"h", "l"}));
  }
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  struct Case {
    const char *what;
    pid_t holder;
    uint32_t rc;
    const char *traced;  // in the trace besides the fallback's line
  } cases[] = {{"a dead holder", dead, RC_OK, ""},
               {"a live holder", getpid(), RC_FILE_OPEN, "another process is writing the cache files"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir, traceDir;
    std::string header = dir / "h", list = dir / "l";
    ASSERT_EQ(StorePair(0, header, list), RC_OK);
    dir.Write(".l.lock~", std::to_string(c.holder) + "\n");
    uint32_t rc = hostlayer_test::InChild([&]() -> uint32_t {
      setenv("HOSTLAYER_TRACE", (traceDir / "trace").c_str(), 1);
      ArmFileCalls(noFlock);
      return StorePair(1, header, list);
    });
    EXPECT_EQ(rc, c.rc);
    std::string trace = hostlayer_test::Exists(traceDir / "trace") ? ReadWholeFile(traceDir / "trace") : "";
    EXPECT_NE(trace.find("hostlayer_data_StoreDataFiles lock cache="), std::string::npos) << trace;
    EXPECT_NE(trace.find("flock refused here"), std::string::npos) << trace;
    EXPECT_NE(trace.find(c.traced), std::string::npos) << trace;
    EXPECT_EQ(StoreOfStartUp(header, list), c.rc == RC_OK ? 1 : 0);
    Names expected = {"h", "l"};
    if (c.rc != RC_OK) expected.insert(expected.begin(), ".l.lock~");
    EXPECT_EQ(NamesIn(dir.path()), expected);
  }
}

// Where flock is refused, a store cut before each of its file-changing
// calls, the lock file's included (made, but cut before its holder's id is
// in it): a start-up reads one pair whole, and the next store takes the
// lock the cut writer left and leaves only the pair.
TEST(CachePairCommit, WithoutFlockACutBeforeAnyCallLeavesNoLockForGood) {
  FileCallFaults noFlock;
  noFlock.flockErrno = ENOLCK;
  TempDir dir;
  std::string header = dir / "h", list = dir / "l";
  ASSERT_EQ(StorePair(0, header, list), RC_OK);
  int cuts = 0, emptyLocks = 0;
  for (long k = 1;; ++k) {
    FileCallFaults faults = noFlock;
    faults.cutAt = k;
    ChildEnd end = StoreInChild(faults, 1, header, list);
    if (end.exited && end.status == 0) break;
    ASSERT_TRUE(end.cut) << "the store failed before call " << k;
    ++cuts;
    struct stat lock;
    emptyLocks += stat((dir / ".l.lock~").c_str(), &lock) == 0 && lock.st_size == 0 ? 1 : 0;
    int read = StoreOfStartUp(header, list);
    EXPECT_TRUE(read == 0 || read == 1) << "cut before call " << k << " read " << read;
    ASSERT_EQ(StoreInChild(noFlock, 0, header, list).status, 0) << "after the cut before " << k;
    ASSERT_EQ(NamesIn(dir.path()), (Names{"h", "l"})) << "after the cut before " << k;
    ASSERT_LT(k, 500) << "the store never ran whole";
  }
  EXPECT_EQ(emptyLocks, 1) << "no cut left a lock file without its holder's id";
  EXPECT_EQ(StoreOfStartUp(header, list), 1);
  printf("without flock: %d cut points\n", cuts);
}

// Cuts a store of pair 1 over pair 0 (in dir/h and dir/l) before each
// call in turn, storing pair 0 again after each, until a cut leaves a
// decided commit with the header still staged (and, with listPlaced, the
// list in place already); false when none does.
bool CutWithTheHeaderStaged(const TempDir &dir, const std::string &header,
                            const std::string &list, bool listPlaced) {
  for (long k = 1; k < 500; ++k) {
    FileCallFaults faults;
    faults.cutAt = k;
    if (!StoreInChild(faults, 1, header, list).cut) return false;
    if (hostlayer_test::Exists(dir / ".l.commit~") && hostlayer_test::Exists(dir / ".h.pending~") &&
        (!listPlaced || !hostlayer_test::Exists(dir / ".l.pending~"))) {
      return true;
    }
    if (StorePair(0, header, list) != RC_OK) return false;
  }
  return false;
}

// A commit cut after its decision, then a store that names another header
// file: it finishes the cut commit from the marker's names first (the first
// header gets its new bytes), then stores its own pair.
TEST(CachePairCommit, ACutCommitIsFinishedByAStoreNamingAnotherHeader) {
  TempDir dir;
  std::string header = dir / "h", other = dir / "h2", list = dir / "l";
  ASSERT_EQ(StorePair(0, header, list), RC_OK);
  ASSERT_TRUE(CutWithTheHeaderStaged(dir, header, list, false))
      << "no cut left a decided commit with the header still staged";
  EXPECT_EQ(StoreOfStartUp(header, list), 1);
  ASSERT_EQ(StorePair(2, other, list), RC_OK);
  EXPECT_EQ(ReadWholeFile(header), PairOfStore(1).header);
  EXPECT_EQ(StoreOfStartUp(other, list), 2);
  EXPECT_EQ(NamesIn(dir.path()), (Names{"h", "h2", "l"}));
}

// A decided commit cut short whose marker a start-up may not read (made by
// a writer of another user, with a mode that keeps others out): the
// start-up cannot tell which pair stands, and fails rather than read the
// new list beside the old header; one that may read it reads the new pair.
TEST(CachePairCommit, AStartUpThatCannotReadADecidedMarkerFails) {
  using hostlayer_test::kNobody;
  if (!hostlayer_test::CanDropToNobody()) GTEST_SKIP() << "needs root to read as another user";
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  std::string header = dir / "h", list = dir / "l";
  ASSERT_EQ(StorePair(0, header, list), RC_OK);
  ASSERT_TRUE(CutWithTheHeaderStaged(dir, header, list, true))
      << "no cut left the new list in place and the header staged";
  for (const char *name : {"l", "h", ".h.pending~"}) ASSERT_EQ(chmod((dir / name).c_str(), 0644), 0);
  ASSERT_EQ(chmod((dir / ".l.commit~").c_str(), 0600), 0);
  uint32_t read = hostlayer_test::InChild(
      [&] { return static_cast<uint32_t>(StoreOfStartUp(header, list) + 10); }, true);
  EXPECT_EQ(static_cast<int>(read) - 10, -2) << "-1: a mixed pair read as a whole one";
  EXPECT_EQ(StoreOfStartUp(header, list), 1);
}

// A marker no writer made (planted by whoever may create files beside the
// list file) that names a file other than its target's fixed staging name
// is no decision: no start-up reads that file as the pair, and no store
// renames it over another or removes it.
TEST(CachePairCommit, AMarkerNamingOtherThanStagingNamesIsNoDecision) {
  struct Case {
    const char *what;
    const char *target;  // beside the list, or the list itself
    bool whole;
  } cases[] = {{"the list from another file", "l", true},
               {"another file renamed over a third", "victim", true},
               {"a cut marker naming a file to remove", "victim", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string header = dir / "h", list = dir / "l";
    ASSERT_EQ(StorePair(0, header, list), RC_OK);
    dir.Write("victim", "victim's bytes");
    dir.Write("bait", PairOfStore(3).list);
    std::string marker = "hostlayer cache commit 1\n";
    marker += "r" + (dir / c.target) + std::string(1, '\0') + (dir / "bait") + std::string(1, '\0');
    if (c.whole) marker += ".";
    dir.Write(".l.commit~", marker);
    EXPECT_EQ(StoreOfStartUp(header, list), 0);
    EXPECT_EQ(StorePair(1, header, list), RC_OK);
    EXPECT_EQ(StoreOfStartUp(header, list), 1);
    EXPECT_EQ(ReadWholeFile(dir / "victim"), "victim's bytes");
    EXPECT_TRUE(ReadWholeFile(dir / "bait") == PairOfStore(3).list) << "the planted file changed";
    EXPECT_EQ(NamesIn(dir.path()), (Names{"bait", "h", "l", "victim"}));
  }
}

// A list file in a directory that refuses new files (the file itself
// writable) is staged in memory and copied into place, with no marker
// beside it (outside the guarantee), while the header in a directory of its
// own is staged and renamed as ever: the store succeeds and leaves only the
// pair.
TEST(CachePairCommit, AListInADirectoryThatRefusesNewFilesIsStagedInMemory) {
  using hostlayer_test::kNobody;
  if (!hostlayer_test::CanDropToNobody()) GTEST_SKIP() << "needs root to give files away";
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  std::string closed = dir.MakeDir("closed"), open = dir.MakeDir("open");
  ASSERT_EQ(chown(open.c_str(), kNobody, kNobody), 0);
  std::string header = open + "/h", list = closed + "/l";
  ASSERT_EQ(StorePair(0, header, list), RC_OK);
  ASSERT_EQ(chown(list.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chown(header.c_str(), kNobody, kNobody), 0);
  ino_t listInode = InodeOf(list);
  uint32_t rc = hostlayer_test::InChild([&] { return StorePair(1, header, list); }, true);
  EXPECT_EQ(rc, RC_OK);
  EXPECT_EQ(StoreOfStartUp(header, list), 1);
  EXPECT_EQ(InodeOf(list), listInode);
  EXPECT_EQ(NamesIn(closed), (Names{"l"}));
  EXPECT_EQ(NamesIn(open), (Names{"h"}));
}

// The list and the header must be two files: one path, a link from one to
// the other, or a second hard link of the other, is refused and touches
// nothing.
TEST(CachePairCommit, OneFileForListAndHeaderIsRefused) {
  struct Case {
    const char *what;
    std::function<std::string(const TempDir &dir)> header;  // made beside dir/l
  } cases[] = {
      {"the same path", [](const TempDir &dir) { return dir / "l"; }},
      {"a link to the list", [](const TempDir &dir) {
         EXPECT_EQ(symlink("l", (dir / "h").c_str()), 0);
         return dir / "h";
       }},
      {"a second hard link of the list", [](const TempDir &dir) {
         EXPECT_EQ(link((dir / "l").c_str(), (dir / "h").c_str()), 0);
         return dir / "h";
       }},
      {"the same path, not there yet", [](const TempDir &dir) {
         unlink((dir / "l").c_str());
         return dir / "l";
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    dir.Write("l", "old\t/old.dat\r\n");
    std::string header = c.header(dir);
    Names before = NamesIn(dir.path());
    std::string oldList = hostlayer_test::Exists(dir / "l") ? ReadWholeFile(dir / "l") : "";
    EXPECT_EQ(StorePair(1, header, dir / "l"), RC_INVALID_ARG);
    EXPECT_EQ(NamesIn(dir.path()), before);
    if (!oldList.empty()) EXPECT_EQ(ReadWholeFile(dir / "l"), oldList);
  }
}

}  // namespace
