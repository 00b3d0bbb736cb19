// Directory enumeration and path joining, on real directories.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "hostlayer.h"
#include "support/alloc_control.h"
#include "support/temp_dir.h"

namespace {

using hostlayer_test::TempDir;

// A non-null address that is compared but never dereferenced. Preset in an out parameter, it lets
// a test tell "set to null" from "not written at all", which a null start value could not show.
char *const kUntouched = reinterpret_cast<char *>(0x5a5a);
FindHandle *const kUntouchedHandle = reinterpret_cast<FindHandle *>(0x5a5a);
// The same idea for the kind: 77 differs from ENTRY_OTHER, so a check for ENTRY_OTHER passes only
// if the call really stored it.
constexpr EntryKind kUntouchedKind = 77;

// Every entry of path, name to kind, through open, next and close.
std::map<std::string, EntryKind> Enumerate(const std::string &path) {
  std::map<std::string, EntryKind> entries;
  char *name = nullptr;
  EntryKind kind = kUntouchedKind;
  FindHandle *handle = nullptr;
  // A successful open already delivers the first entry, so the loop below records the current name
  // before it asks for the next one.
  ResultCode rc = hostlayer_find_Open(nullptr, nullptr, path.c_str(), &name, &kind, &handle);
  EXPECT_EQ(rc, RC_OK);
  // Without a successful open there is no handle to read or close, so the helper must return
  // before it touches handle.
  if (rc != RC_OK) return entries;
  // This compares addresses, not text. The handle keeps the caller's pointer, so the path string
  // must outlive the handle.
  EXPECT_EQ(handle->dirPath, path.c_str());  // borrowed, not copied
  while (rc == RC_OK) {
    // The map key is a std::string copy of name, which is why the C string can be freed right
    // after. emplace gives false in second when the name is already in the map, so a repeated
    // entry fails here.
    EXPECT_TRUE(entries.emplace(name, kind).second) << name << " came twice";
    hostlayer_heap_Free(nullptr, name);
    rc = hostlayer_find_Next(handle, &name, &kind);
  }
  // The loop must end through the end of the directory, not through an error. At that point name
  // is null, so nothing is left to free.
  EXPECT_EQ(rc, RC_NOT_FOUND);
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(kind, ENTRY_OTHER);
  EXPECT_EQ(hostlayer_find_Close(handle), RC_OK);
  return entries;
}

// The expected map is compared as a whole, so a missing entry or an extra one such as "." or ".."
// fails too. The ending is matched without regard to case, and a directory stays a directory even
// when its name ends like a data file.
TEST(FindKinds, DirectoriesFirstThenTheLastFourBytesOfTheName) {
  TempDir dir;
  dir.Write("voice.HDR", "h");
  dir.Write("en_us.Dat", "d");
  dir.Write("plain.dat", "");
  dir.Write("README", "r");
  dir.Write(".dat", "");       // the name is only the ending
  dir.Write("a.dat.bak", "");
  // The last four bytes are "xhdr", not ".hdr": without the dot the name is of no special kind.
  dir.Write("xhdr", "");
  dir.MakeDir("old.hdr");
  dir.MakeDir("x.dat");
  dir.MakeDir("sub");
  ASSERT_EQ(symlink((dir / "nowhere").c_str(), (dir / "a.dat").c_str()), 0);
  ASSERT_EQ(symlink((dir / "sub").c_str(), (dir / "linked.dat").c_str()), 0);
  ASSERT_EQ(symlink((dir / "voice.HDR").c_str(), (dir / "b.hdr").c_str()), 0);

  const std::map<std::string, EntryKind> expected = {
      {"voice.HDR", ENTRY_HEADER},    {"en_us.Dat", ENTRY_DATA},
      {"plain.dat", ENTRY_DATA},      {"README", ENTRY_OTHER},
      {".dat", ENTRY_OTHER},          {"a.dat.bak", ENTRY_OTHER},
      {"xhdr", ENTRY_OTHER},          {"old.hdr", ENTRY_DIRECTORY},
      {"x.dat", ENTRY_DIRECTORY},     {"sub", ENTRY_DIRECTORY},
      {"a.dat", ENTRY_DATA},          // a dangling link: the name decides
      {"linked.dat", ENTRY_DIRECTORY},  // links are followed
      {"b.hdr", ENTRY_HEADER},
  };
  EXPECT_EQ(Enumerate(dir.path()), expected);
  // A trailing separator on the directory gives the same kinds.
  EXPECT_EQ(Enumerate(dir.path() + "/"), expected);
}

TEST(FindOpen, OneEntryThenTheEnd) {
  TempDir dir;
  dir.Write("only.dat", "1");
  char *name = kUntouched;
  EntryKind kind = kUntouchedKind;
  FindHandle *handle = kUntouchedHandle;
  ASSERT_EQ(hostlayer_find_Open(nullptr, nullptr, dir.path().c_str(), &name, &kind, &handle),
            RC_OK);
  ASSERT_NE(handle, nullptr);
  EXPECT_STREQ(name, "only.dat");
  EXPECT_EQ(kind, ENTRY_DATA);
  hostlayer_heap_Free(nullptr, name);

  for (int i = 0; i < 2; ++i) {  // the end stays the end
    // Both values are reset on each pass, so the second pass proves that the repeated call writes
    // them again and does not merely leave the results of the first.
    name = kUntouched;
    kind = kUntouchedKind;
    EXPECT_EQ(hostlayer_find_Next(handle, &name, &kind), RC_NOT_FOUND);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(kind, ENTRY_OTHER);
  }
  EXPECT_EQ(hostlayer_find_Close(handle), RC_OK);
}

TEST(FindOpen, MissingAndEmptyDirectoriesLeaveNothingOpen) {
  TempDir dir;
  dir.MakeDir("empty");
  std::string file = dir.Write("file.dat", "1");
  // A missing directory, an empty one and a path to a regular file all give the same result,
  // RC_NOT_FOUND with null outputs.
  const std::string paths[] = {dir / "missing", dir / "empty", file};
  for (const std::string &path : paths) {
    // Counted inside the loop, after the path strings exist, so that the comparison covers just
    // the open call.
    long before = hostlayer_test::LiveBlocks();
    char *name = kUntouched;
    EntryKind kind = kUntouchedKind;
    FindHandle *handle = kUntouchedHandle;
    EXPECT_EQ(hostlayer_find_Open(nullptr, nullptr, path.c_str(), &name, &kind, &handle),
              RC_NOT_FOUND)
        << path;
    EXPECT_EQ(handle, nullptr) << path;
    EXPECT_EQ(name, nullptr) << path;
    EXPECT_EQ(kind, ENTRY_OTHER) << path;
    // The directory stream of the empty directory was closed again.
    EXPECT_EQ(hostlayer_test::LiveBlocks(), before) << path;
  }
}

TEST(FindOpen, RunningOutOfDescriptorsIsASystemFailureNotAMissingDirectory) {
  TempDir dir;
  dir.Write("a.dat", "1");
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Fill the table up to a low limit, so that the next descriptor is refused.
  struct rlimit low = saved;
  // Only the soft limit is lowered. The hard limit keeps its saved value, so the soft one can be
  // raised again afterwards without privileges.
  low.rlim_cur = 16;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> held;
  // Opens until the limit refuses one. Descriptors that were already open count towards the 16, so
  // the number held here varies.
  for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) held.push_back(fd);
  char *name = kUntouched;
  EntryKind kind = kUntouchedKind;
  FindHandle *handle = kUntouchedHandle;
  ResultCode rc = hostlayer_find_Open(nullptr, nullptr, dir.path().c_str(), &name, &kind, &handle);
  // The descriptors and the limit belong to the whole process, so they are given back before rc is
  // checked. A fatal assertion returns from the test at once and would otherwise leave the table
  // full for later tests.
  for (int fd : held) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(rc, RC_SYSTEM);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(name, nullptr);
}

TEST(FindArguments, BadArgumentsWriteNothing) {
  TempDir dir;
  dir.Write("a.dat", "1");
  struct ArgCase {
    const char *path;
    bool withHandle;
  };
  // Each case has exactly one bad argument: a null path, an empty path, or a null place for the
  // handle.
  const ArgCase cases[] = {{nullptr, true}, {"", true}, {dir.path().c_str(), false}};
  for (const ArgCase &c : cases) {
    char *name = kUntouched;
    EntryKind kind = kUntouchedKind;
    FindHandle *handle = kUntouchedHandle;
    EXPECT_EQ(hostlayer_find_Open(nullptr, nullptr, c.path, &name, &kind,
                                  c.withHandle ? &handle : nullptr),
              RC_FIND_ARG);
    EXPECT_EQ(name, kUntouched);
    EXPECT_EQ(kind, kUntouchedKind);
    EXPECT_EQ(handle, kUntouchedHandle);
  }
  char *name = kUntouched;
  EntryKind kind = kUntouchedKind;
  EXPECT_EQ(hostlayer_find_Next(nullptr, &name, &kind), RC_FIND_ARG);
  EXPECT_EQ(name, kUntouched);
  EXPECT_EQ(kind, kUntouchedKind);
  EXPECT_EQ(hostlayer_find_Close(nullptr), RC_FIND_ARG);
}

TEST(FindClose, AFailedCloseIsReportedAndTheHandleStillFreed) {
  TempDir dir;
  dir.Write("a.dat", "1");
  dir.Write("b.dat", "2");
  // Taken before the open, so that the final comparison covers the handle and the directory stream
  // as well as the name, which is freed separately.
  long before = hostlayer_test::LiveBlocks();
  char *name = nullptr;
  EntryKind kind = ENTRY_OTHER;
  FindHandle *handle = nullptr;
  ASSERT_EQ(hostlayer_find_Open(nullptr, nullptr, dir.path().c_str(), &name, &kind, &handle),
            RC_OK);
  hostlayer_heap_Free(nullptr, name);
  // Closing the descriptor underneath makes closedir fail.
  ASSERT_EQ(close(dirfd(static_cast<DIR *>(handle->dir))), 0);
  EXPECT_EQ(hostlayer_find_Close(handle), RC_SYSTEM);
  EXPECT_EQ(hostlayer_test::LiveBlocks(), before);
}

TEST(FindOutOfMemory, EveryAllocationOfOpenAndNext) {
  REQUIRE_ALLOCATION_CONTROL();
  TempDir dir;
  dir.Write("a.dat", "1");
  dir.Write("b.hdr", "2");
  // Shared by the two lambdas of the sweep: the first fills it and the second checks it and frees
  // what it holds.
  struct Step {
    ResultCode open = RC_OK, next = RC_OK;
    char *openName = nullptr, *nextName = nullptr;
    EntryKind openKind = ENTRY_OTHER, nextKind = ENTRY_OTHER;
    FindHandle *handle = nullptr;
  } step;
  // Kinds seen with RC_OUT_OF_MEMORY; check must not allocate what outlives it.
  bool failedUnsorted = false, failedSorted = false;
  // Both files have a recognised ending, so ENTRY_OTHER together with RC_OUT_OF_MEMORY means the
  // failure came before the kind was worked out, and another kind means it came after.
  auto note = [&](ResultCode rc, EntryKind kind) {
    if (rc != RC_OUT_OF_MEMORY) return;
    (kind == ENTRY_OTHER ? failedUnsorted : failedSorted) = true;
  };
  long points = hostlayer_test::SweepAllocationFailures(
      [&](long) {
        // Clears the results of the previous run, whose pointers have been freed by then.
        step = Step();
        step.open = hostlayer_find_Open(nullptr, nullptr, dir.path().c_str(), &step.openName,
                                        &step.openKind, &step.handle);
        // Next runs only on an open handle. After a failed open, next keeps its initial RC_OK, so
        // the check must look at open first and return.
        if (step.open == RC_OK) step.next = hostlayer_find_Next(step.handle, &step.nextName,
                                                                &step.nextKind);
      },
      [&](long k) {
        if (step.open != RC_OK) {
          // opendir running out of memory is not taken for a missing directory.
          EXPECT_EQ(step.open, RC_OUT_OF_MEMORY) << k;
          EXPECT_EQ(step.handle, nullptr) << k;
          EXPECT_EQ(step.openName, nullptr) << k;
          note(step.open, step.openKind);
          return;
        }
        ASSERT_NE(step.openName, nullptr) << k;
        if (step.next == RC_OK) {
          // Compared as sets because the order in which a directory lists its entries is not
          // specified.
          EXPECT_EQ(std::set<std::string>({step.openName, step.nextName}),
                    std::set<std::string>({"a.dat", "b.hdr"}));
        } else {
          EXPECT_EQ(step.next, RC_OUT_OF_MEMORY) << k;
          EXPECT_EQ(step.nextName, nullptr) << k;
          note(step.next, step.nextKind);
        }
        // The first name belongs to the caller and stays valid when the next call fails, so it is
        // freed on both paths. The handle also remains closable after a failed next.
        hostlayer_heap_Free(nullptr, step.openName);
        hostlayer_heap_Free(nullptr, step.nextName);
        EXPECT_EQ(hostlayer_find_Close(step.handle), RC_OK) << k;
      });
  EXPECT_GE(points, 6);
  // A failed full path leaves the kind unset; a failed name copy comes after
  // the kind was written.
  EXPECT_TRUE(failedUnsorted);
  EXPECT_TRUE(failedSorted);
}

// Only the last byte of the directory decides: "/data/" gains no second slash, while "a\b/c" gains
// one despite its inner separators. An empty name still gets the separator, so "/data" becomes
// "/data/".
TEST(CombinePath, AddsASlashUnlessTheDirectoryEndsInASeparator) {
  struct CombineCase {
    const char *directory, *name, *expected;
  };
  const CombineCase cases[] = {
      {"/data", "x", "/data/x"},
      {"/data/", "x", "/data/x"},
      {"C:\\data\\", "x", "C:\\data\\x"},  // a trailing backslash stays the separator
      {"/data", "", "/data/"},
      {"/", "x", "/x"},
      {"", "x", "x"},  // no separator after an empty directory
      {"a\\b/c", "d.dat", "a\\b/c/d.dat"},
  };
  for (const CombineCase &c : cases) {
    char *path = hostlayer_CombinePath(nullptr, c.directory, c.name);
    ASSERT_NE(path, nullptr);
    EXPECT_STREQ(path, c.expected) << c.directory << " + " << c.name;
    hostlayer_heap_Free(nullptr, path);
  }
}

TEST(CombinePath, OutOfMemoryGivesNull) {
  REQUIRE_ALLOCATION_CONTROL();
  char *path = kUntouched;
  hostlayer_test::SweepAllocationFailures(
      [&](long) { path = hostlayer_CombinePath(nullptr, "/data", "x"); },
      [&](long k) {
        // The first allocation is the result itself, so refusing it gives null. Refusing a later
        // one must leave the joined path complete.
        if (k == 1) {
          EXPECT_EQ(path, nullptr);
        } else {
          EXPECT_STREQ(path, "/data/x");
          hostlayer_heap_Free(nullptr, path);
        }
      });
}

}  // namespace
