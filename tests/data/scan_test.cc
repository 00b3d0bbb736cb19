// The directory scan over real trees: which files are registered in which
// order, how header texts are gathered, where a scan stops, duplicates, links
// that lead back up the tree, and unregistering.
#include <gtest/gtest.h>
#include <strings.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "data/registry_support.h"
#include "file/temp_dir.h"
#include "hostlayer.h"

namespace {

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
    text = text.substr(0, strlen(text.c_str())) + registry_test::ReadAll(dir + "/" + name);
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
    if (c.target[0] == '\0') {
      ADD_FAILURE() << "no system file reads short here";
      continue;
    }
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
