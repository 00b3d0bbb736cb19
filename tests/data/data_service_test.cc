// The data service through hostlayer_GetInterfaces: each way of loading the
// registry, the scan-then-cache round trip, tuning and brokered data at run
// time, the service words, and running out of memory anywhere in a start-up.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "data/registry_support.h"
#include "support/read_file.h"
#include "support/start_up.h"
#include "support/temp_dir.h"
#include "hostlayer.h"
#include "stream/datastream.h"
#include "support/alloc_control.h"

namespace {

using hostlayer_test::ReadWholeFile;
using hostlayer_test::TempDir;
using registry_test::CountsOf;
using registry_test::Entries;
using registry_test::EntriesOf;
using registry_test::Entry;
using registry_test::SortedNames;
using Names = std::vector<std::string>;

// One start-up as the engine makes it, released at the end of the test.
struct Startup {
  // Zeroed before the start-up, so handles the call does not fill read as null; the failure rows
  // of the tests rely on that when they look at dataHandle.
  InterfaceSet set{};
  InstallInfo info{};
  std::vector<const char *> paths;
  // An empty string stands for "not given": Run passes null for it, not a pointer to an empty
  // text.
  std::string headerPath, listPath;

  // Also runs when an ASSERT leaves a test early or when the start-up failed, so the release has
  // to cope with a set that holds no service.
  ~Startup() { hostlayer_ReleaseInterfaces(&set); }
  // Builds the install record anew from paths and the two strings; of the old info only flags is
  // carried over, so a test sets info.flags before Run. The record points into paths, headerPath
  // and listPath, which therefore stay members for as long as the interfaces live. Empty paths
  // give null and a count of 0, which makes the start-up read the list file instead of scanning.
  ResultCode Run() {
    info = hostlayer_test::MakeInstallInfo(paths.empty() ? nullptr : paths.data(),
                                           static_cast<uint16_t>(paths.size()),
                                           headerPath.empty() ? nullptr : headerPath.c_str(),
                                           listPath.empty() ? nullptr : listPath.c_str(), info.flags);
    return hostlayer_GetInterfaces(&set, &info);
  }
  DataClass *data() const { return set.dataHandle; }
  // A copy of id and path in list order, so it can be kept and compared after the registry has
  // changed; a failed start-up gives an empty one.
  Entries entries() const { return data() != nullptr ? EntriesOf(data()->fileList) : Entries{}; }
};

// The first start-up of a process makes the transfer library's lasting
// global state; leak counts start after it.
void WarmUp() {
  Startup startup;
  ASSERT_EQ(startup.Run(), RC_OK);
}

// Without allocation control this is 0 on both sides of a comparison, so the leak checks hold
// trivially and the rest of a test still runs.
long Live() {
  return hostlayer_test::AllocationControlAvailable() ? hostlayer_test::LiveBlocks() : 0;
}

// data: a.dat, My Voice.dat, top.hdr ("HDR"), sub/b_c.dat
struct DataTree {
  // dir comes before root because members are initialised in declaration order and root is made by
  // a call on dir.
  TempDir dir;
  std::string root;
  DataTree() : root(dir.MakeDir("data")) {
    dir.Write("data/a.dat", "a");
    dir.Write("data/My Voice.dat", "v");
    // Not registered as an entry: its bytes become the broker header, while the three .dat files
    // become the ids a, my voice and b/c.
    dir.Write("data/top.hdr", "HDR");
    dir.MakeDir("data/sub");
    dir.Write("data/sub/b_c.dat", "b");
  }
};

TEST(DataService, EachWayOfLoadingTheRegistry) {
  WarmUp();
  DataTree tree;
  // The input files lie in the same directory as the outputs, which is why the expected listings
  // of the scanning rows name broken.lst, in.hdr and in.lst too.
  std::string cacheDir = tree.dir.MakeDir("cache");
  std::string list = tree.dir.Write("cache/in.lst", "x\t/p/x.dat\r\n");
  std::string header = tree.dir.Write("cache/in.hdr", "CACHED");
  // Differs from the good list only by the empty line at the end, which is enough for RC_READ.
  std::string broken = tree.dir.Write("cache/broken.lst", "x\t/p/x.dat\r\n\r\n");
  std::string outList = cacheDir + "/out.lst", outHeader = cacheDir + "/out.hdr";
  std::string missing = cacheDir + "/missing";
  // kScanned expects the three files of DataTree, kFromList the one line of in.lst, kEmpty a
  // service that started with no entries, and kNone a failed start-up with no service to look at.
  enum Registry { kScanned, kFromList, kEmpty, kNone };
  // An empty cacheFiles means that the directory is not compared, as in the rows that do not scan.
  // A null brokerHeader goes with a start-up that read no header file.
  struct Row {
    const char *what;
    bool scan;
    std::string listPath, headerPath;
    ResultCode rc;
    Registry registry;
    const char *brokerHeader;
    Names cacheFiles;
  } rows[] = {
      {"scan, both caches",
       true,
       outList,
       outHeader,
       RC_OK,
       kScanned,
       "HDR",
       {"broken.lst", "in.hdr", "in.lst", "out.hdr", "out.lst"}},
      {"scan, no cache", true, "", "", RC_OK, kScanned, "HDR", {"broken.lst", "in.hdr", "in.lst"}},
      {"scan, list only",
       true,
       outList,
       "",
       RC_INVALID_ARG,
       kNone,
       nullptr,
       {"broken.lst", "in.hdr", "in.lst"}},
      {"scan, header only",
       true,
       "",
       outHeader,
       RC_INVALID_ARG,
       kNone,
       nullptr,
       {"broken.lst", "in.hdr", "in.lst"}},
      {"read both", false, list, header, RC_OK, kFromList, "CACHED", {}},
      {"read list only", false, list, "", RC_OK, kFromList, nullptr, {}},
      {"no list: header not read", false, "", header, RC_OK, kEmpty, nullptr, {}},
      {"nothing at all", false, "", "", RC_OK, kEmpty, nullptr, {}},
      {"missing list", false, missing, header, RC_FILE_OPEN, kNone, nullptr, {}},
      {"missing header", false, list, missing, RC_FILE_OPEN, kNone, nullptr, {}},
      {"malformed list", false, broken, header, RC_READ, kNone, nullptr, {}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    // The first row leaves out.lst and out.hdr behind; without the removal they would show up in
    // the listing of the next row, which expects the three inputs alone.
    remove(outList.c_str());
    remove(outHeader.c_str());
    long before = Live();
    // The lambda gives each row its own scope: Startup is released at its end, before Live is
    // compared, and a failing ASSERT leaves just the lambda, so the leak check and the later rows
    // still run.
    [&] {
      Startup startup;
      // Paths decide what the two file names mean: with a path they are written after the scan,
      // without one they are read.
      if (row.scan) startup.paths = {tree.root.c_str()};
      startup.listPath = row.listPath;
      startup.headerPath = row.headerPath;
      ASSERT_EQ(startup.Run(), row.rc);
      // Checked before the return for failures, so the rows that name just one of the two cache
      // files also show that the refused start-up created neither.
      if (!row.cacheFiles.empty()) EXPECT_EQ(SortedNames(cacheDir), row.cacheFiles);
      if (row.rc != RC_OK) {
        EXPECT_EQ(startup.data(), nullptr);
        EXPECT_EQ(startup.set.clockHandle, nullptr);
        return;  // the check below shows that nothing stayed
      }
      DataClass *data = startup.data();
      ASSERT_NE(data, nullptr);
      EXPECT_EQ(startup.set.dataStreamInterface, hostlayer::DataStreamInterface());
      EXPECT_EQ(startup.set.dataAuxInterface, nullptr);
      // Pointers are compared here: the word in the set is the service's own header, not a second
      // copy. The text is compared on the next line.
      EXPECT_EQ(startup.set.brokerHeader, data->brokerHeader);
      EXPECT_EQ(registry_test::Text(data->brokerHeader), registry_test::Text(row.brokerHeader));
      Entries entries = startup.entries();
      if (row.registry == kFromList) EXPECT_EQ(entries, (Entries{{"x", "/p/x.dat"}}));
      if (row.registry == kEmpty) EXPECT_EQ(entries, Entries{});
      if (row.registry == kScanned) {
        // The order in which a directory is listed is not fixed, so the entries are sorted by id
        // before they are compared.
        std::sort(entries.begin(), entries.end());
        EXPECT_EQ(entries, (Entries{{"a", tree.root + "/a.dat"},
                                    {"b/c", tree.root + "/sub/b_c.dat"},
                                    {"my voice", tree.root + "/My Voice.dat"}}));
      }
      if (row.listPath == outList) {
        std::string lines;
        // Takes the entries afresh instead of the sorted copy, since the list file has to hold
        // them in registry order, one "id, tab, path, CR LF" line for each.
        for (const Entry &e : startup.entries()) lines += e.first + "\t" + e.second + "\r\n";
        EXPECT_EQ(ReadWholeFile(outList), lines);
        EXPECT_EQ(ReadWholeFile(outHeader), "HDR");
      }
    }();
    EXPECT_EQ(Live(), before) << "nothing stays after the release or a failed start-up";
  }
}

TEST(DataService, AScanReadsBackFromItsCacheFilesInTheSameOrder) {
  TempDir dir;
  std::string root = dir.MakeDir("data");
  // Four files at the top and q.dat two levels down make the five entries expected below; the
  // mixed case and the space check that such names survive the round trip.
  for (const char *name : {"Lang_EN.Dat", "My Voice.dat", "z.dat", "b.dat"})
    dir.Write(std::string("data/") + name, "x");
  dir.MakeDir("data/sub");
  dir.MakeDir("data/sub/deeper");
  dir.Write("data/sub/deeper/q.dat", "q");
  Startup scan;
  scan.paths = {root.c_str()};
  scan.listPath = dir / "l";
  scan.headerPath = dir / "h";
  ASSERT_EQ(scan.Run(), RC_OK);
  EXPECT_EQ(scan.set.brokerHeader, nullptr);  // no header files
  // The header cache is written even when there was nothing to put in it, because a later start-up
  // that names a missing header file fails with RC_FILE_OPEN.
  EXPECT_EQ(ReadWholeFile(dir / "h"), "");
  ASSERT_EQ(scan.entries().size(), 5u);

  // Has no paths, so the two files that the scan wrote are now its input.
  Startup reload;
  reload.listPath = dir / "l";
  reload.headerPath = dir / "h";
  ASSERT_EQ(reload.Run(), RC_OK);
  EXPECT_EQ(reload.entries(), scan.entries());
  // Entries read from a list start with a count of 0, whereas scanned ones start with 1.
  EXPECT_EQ(CountsOf(reload.data()->fileList), (std::vector<uint32_t>(5, 0)));
  // The one difference after the round trip: the scan left the header null, but the empty header
  // file reads back as an empty string.
  ASSERT_NE(reload.set.brokerHeader, nullptr);
  EXPECT_STREQ(reload.set.brokerHeader, "");
}

TEST(DataService, ABrokerHeaderWordTheEngineFilledStays) {
  DataTree tree;
  Startup startup;
  const char *engines = "engine's own";
  // Set before Run, which hands over the set as it stands. The start-up fills this word only when
  // it is null; the header it loaded is still found in the service.
  startup.set.brokerHeader = engines;
  startup.paths = {tree.root.c_str()};
  ASSERT_EQ(startup.Run(), RC_OK);
  EXPECT_EQ(startup.set.brokerHeader, engines);
  EXPECT_STREQ(startup.data()->brokerHeader, "HDR");
}

TEST(DataService, TuningDataCountsOrAppendsTheFilesDirectlyInside) {
  DataTree tree;
  for (uint32_t flags : {INSTALL_FLAG_CHECK_DUPLICATES, 0xFFFFFFFEu}) {
    SCOPED_TRACE(flags);
    bool check = (flags & INSTALL_FLAG_CHECK_DUPLICATES) != 0;
    Startup startup;
    startup.info.flags = flags;
    startup.paths = {tree.root.c_str()};
    ASSERT_EQ(startup.Run(), RC_OK);
    DataClass *data = startup.data();
    EXPECT_EQ(data->checkDuplicates, check ? 1u : 0u);
    Entries scanned = startup.entries();
    // Adds up the counts of all entries with the id, so one expectation fits both modes: a single
    // entry with count 2 when checking, or two entries with count 1 each when not.
    auto countOf = [&](const std::string &id) {
      uint32_t total = 0;
      for (const FileEntry *e = data->fileList; e != nullptr; e = e->next) {
        if (id == e->brokerId) total += e->refCount;
      }
      return total;
    };

    const char *paths[] = {tree.root.c_str()};
    TuningInfo tuning = {0xFFFF, 1, paths};
    ASSERT_EQ(hostlayer_data_AddTuningData(data, &tuning), RC_OK);
    // The scan registered 3 files. Adding the same root finds a.dat and My Voice.dat again: with
    // checking their counts rise and 3 entries remain, without it two are appended, making 5.
    EXPECT_EQ(startup.entries().size(), check ? 3u : 5u);  // the subdirectory's file is not found
    EXPECT_EQ(countOf("a"), 2u);
    EXPECT_EQ(countOf("my voice"), 2u);
    EXPECT_EQ(countOf("b/c"), 1u);

    ASSERT_EQ(hostlayer_data_RemoveTuningData(data, &tuning), RC_OK);
    EXPECT_EQ(startup.entries().size(), 3u);
    EXPECT_EQ(countOf("a"), 1u);
    // The first removal undid the addition; this one takes away what the scan had registered for
    // the same two files. b/c stays because a removal, like an addition, does not look into
    // subdirectories.
    ASSERT_EQ(hostlayer_data_RemoveTuningData(data, &tuning), RC_OK);
    EXPECT_EQ(startup.entries(), (Entries{{"b/c", tree.root + "/sub/b_c.dat"}}));

    // No paths: nothing else of the record is read. A missing directory
    // registers nothing.
    TuningInfo none = {0, 0, reinterpret_cast<const char **>(8)};
    EXPECT_EQ(hostlayer_data_AddTuningData(data, &none), RC_OK);
    EXPECT_EQ(hostlayer_data_RemoveTuningData(data, &none), RC_OK);
    std::string missing = tree.dir / "missing";
    const char *missingPaths[] = {missing.c_str()};
    TuningInfo absent = {0, 1, missingPaths};
    EXPECT_EQ(hostlayer_data_AddTuningData(data, &absent), RC_OK);
    EXPECT_EQ(startup.entries().size(), 1u);
  }
}

// What "hero/stats" opens to, read through the stream table.
std::string OpenedBy(Startup &startup, const char *id) {
  DataStream *stream = nullptr;
  const IDataStream *table = startup.set.dataStreamInterface;
  // "(none)" tells a failed open from an empty file, which gives an empty string.
  if (table->Open(startup.data(), startup.set.heapHandle, id, "rb", &stream) != RC_OK) return "(none)";
  char bytes[64] = {};
  int32_t got = table->Read(bytes, 1, sizeof bytes - 1, stream);
  table->Close(stream);
  return got > 0 ? std::string(bytes, size_t(got)) : "";
}

// A removal of tuning data drops the entries of its own files: where an id is
// registered for a base file and a tuning file, the base file stays, and a
// lookup goes on opening it; where the tuning's path is not registered, the
// first entry of the id goes.
TEST(DataService, TuningRemovalDropsTheFilesOfTheTuning) {
  WarmUp();
  TempDir dir;
  const std::string base = dir.MakeDir("base"), tuning = dir.MakeDir("tuning");
  // Both files have the same name and so the same id, hero/stats; their contents show which one a
  // lookup opened.
  const std::string basePath = dir.Write("base/Hero_Stats.dat", "base");
  const std::string tuningPath = dir.Write("tuning/Hero_Stats.dat", "tuning");
  // A list file as an unchecked scan of both directories writes it: both
  // entries of the id are there for a start-up with checking on as well.
  const std::string bothList =
      dir.Write("both.lst", "hero/stats\t" + basePath + "\r\nhero/stats\t" + tuningPath + "\r\n");
  // Names the tuning directory by a detour through base. The same file is found there, but its
  // path differs as text from the registered one, so no entry matches and the first entry of the
  // id is dropped.
  const std::string respelled = base + "/../tuning";
  using Rows = std::vector<std::pair<std::string, uint32_t>>;
  struct Case {
    const char *what;
    bool check;
    bool fromList;       // start-up from bothList; else a scan of base, then the add
    std::string added;   // the tuning directory as added and removed
    std::string removed;
    bool storeOnFirst;   // the engine stores data on the entry a lookup finds
    Rows afterAdd, afterRemove;  // path and refCount of each hero/stats entry
    const char *opensAfterRemove;
  } cases[] = {
      {"checking off, another path", false, false, tuning, tuning, false,
       {{basePath, 1}, {tuningPath, 1}}, {{basePath, 1}}, "base"},
      {"checking off, another path, data stored on the base entry", false, false, tuning, tuning,
       true, {{basePath, 1}, {tuningPath, 1}}, {{basePath, 1}}, "base"},
      {"checking off, the same path", false, false, base, base, false,
       {{basePath, 1}, {basePath, 1}}, {{basePath, 1}}, "base"},
      {"checking on, the same path", true, false, base, base, false,
       {{basePath, 2}}, {{basePath, 1}}, "base"},
      {"checking on, both read from the list file", true, true, "", tuning, false,
       {{basePath, 0}, {tuningPath, 0}}, {{basePath, 0}}, "base"},
      {"checking off, both read from the list file", false, true, "", tuning, false,
       {{basePath, 0}, {tuningPath, 0}}, {{basePath, 0}}, "base"},
      {"a path the registry does not hold: the first of the id goes", false, false, tuning,
       respelled, false, {{basePath, 1}, {tuningPath, 1}}, {{tuningPath, 1}}, "tuning"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Startup startup;
    startup.info.flags = c.check ? INSTALL_FLAG_CHECK_DUPLICATES : 0;
    if (c.fromList) {
      startup.listPath = bothList;
    } else {
      startup.paths = {base.c_str()};
    }
    ASSERT_EQ(startup.Run(), RC_OK);
    DataClass *data = startup.data();
    auto rows = [&] {
      Rows found;
      for (const FileEntry *e = data->fileList; e != nullptr; e = e->next) {
        if (strcmp(e->brokerId, "hero/stats") == 0) found.emplace_back(e->fullPath, e->refCount);
      }
      return found;
    };
    // The list-file cases leave added empty, since their start-up already registered both files.
    if (!c.added.empty()) {
      const char *paths[] = {c.added.c_str()};
      TuningInfo added = {0, 1, paths};
      ASSERT_EQ(hostlayer_data_AddTuningData(data, &added), RC_OK);
    }
    EXPECT_EQ(rows(), c.afterAdd);
    // The base entry comes first in every case, and a lookup takes the first entry of an id.
    EXPECT_EQ(OpenedBy(startup, "hero/stats"), "base");
    // Stored data makes an entry refuse its last removal with RC_IN_USE. The store lands on the
    // base entry, so the removal succeeds only if it passes over that entry and drops the tuning
    // one.
    if (c.storeOnFirst) {
      FileEntry *entry = nullptr;
      char *path = nullptr;
      uintptr_t stored = 0;
      ASSERT_EQ(hostlayer_data_GetEntry(data, "hero/stats", &entry, &path, &stored), RC_OK);
      hostlayer_data_StoreData(entry, 7);
    }
    const char *paths[] = {c.removed.c_str()};
    TuningInfo removed = {0, 1, paths};
    EXPECT_EQ(hostlayer_data_RemoveTuningData(data, &removed), RC_OK);
    EXPECT_EQ(rows(), c.afterRemove);
    EXPECT_EQ(OpenedBy(startup, "hero/stats"), c.opensAfterRemove);
  }
}

TEST(DataService, AFailedTuningAdditionLeavesExactlyTheEntriesFromBefore) {
  WarmUp();
  DataTree tree;
  std::string fresh = tree.dir.MakeDir("fresh");
  for (const char *name : {"n1.dat", "n2.dat", "n3.dat"})
    tree.dir.Write(std::string("fresh/") + name, "n");
  std::string clash = tree.dir.MakeDir("clash");
  tree.dir.Write("clash/a.dat", "other a");  // the id a, under another path
  // In both cases the first directory can be added and the second path fails, so the three fresh
  // files must be taken out again: by an id conflict when checking is on, by an empty path when it
  // is off.
  struct Case {
    bool check;
    std::vector<const char *> paths;
    ResultCode rc;
  } cases[] = {
      {true, {fresh.c_str(), clash.c_str()}, RC_ID_CONFLICT},
      {false, {fresh.c_str(), ""}, RC_FIND_ARG},
  };
  // Not const, because TuningInfo wants a pointer to modifiable path pointers.
  for (Case &c : cases) {
    SCOPED_TRACE(c.rc);
    Startup startup;
    startup.info.flags = c.check ? INSTALL_FLAG_CHECK_DUPLICATES : 0;
    startup.paths = {tree.root.c_str()};
    ASSERT_EQ(startup.Run(), RC_OK);
    Entries before = startup.entries();
    std::vector<uint32_t> counts = CountsOf(startup.data()->fileList);
    // Counted after the copies before and counts are made, so that their own blocks are in both
    // figures.
    long live = Live();
    TuningInfo tuning = {0, static_cast<uint16_t>(c.paths.size()), c.paths.data()};
    EXPECT_EQ(hostlayer_data_AddTuningData(startup.data(), &tuning), c.rc);
    EXPECT_EQ(startup.entries(), before);
    EXPECT_EQ(CountsOf(startup.data()->fileList), counts);
    EXPECT_EQ(Live(), live);
  }
}

TEST(DataService, TuningAdditionsRunningOutOfMemory) {
  REQUIRE_ALLOCATION_CONTROL();
  DataTree tree;
  std::string fresh = tree.dir.MakeDir("fresh");
  for (const char *name : {"n1.dat", "n2.dat", "n3.dat"})
    tree.dir.Write(std::string("fresh/") + name, "n");
  Startup startup;
  startup.paths = {tree.root.c_str()};
  ASSERT_EQ(startup.Run(), RC_OK);
  Entries before = startup.entries();
  const char *paths[] = {fresh.c_str()};
  TuningInfo tuning = {0, 1, paths};
  ResultCode rc = RC_OK;
  // The first callback makes just the call under test and keeps its code; the comparisons, which
  // allocate themselves, belong in the second.
  hostlayer_test::SweepAllocationFailures(
      [&](long) { rc = hostlayer_data_AddTuningData(startup.data(), &tuning); },
      [&](long) {
        if (rc != RC_OK) {
          EXPECT_EQ(rc, RC_OUT_OF_MEMORY);
          EXPECT_EQ(startup.entries(), before);
          return;
        }
        // A directory that could not be opened for want of memory adds nothing.
        size_t added = startup.entries().size() - before.size();
        EXPECT_TRUE(added == 0 || added == 3) << added;
        // Brings the registry back to its state before the addition, so the next round starts from
        // the same entries.
        ASSERT_EQ(hostlayer_data_RemoveTuningData(startup.data(), &tuning), RC_OK);
        EXPECT_EQ(startup.entries(), before);
      });
}

TEST(DataService, BrokeredData) {
  WarmUp();
  Startup checked;
  checked.info.flags = INSTALL_FLAG_CHECK_DUPLICATES;
  ASSERT_EQ(checked.Run(), RC_OK);
  DataClass *data = checked.data();
  std::string path = "/x/Some.DAT", id = "Mixed/Id";
  ASSERT_EQ(hostlayer_data_AddBrokeredData(data, path.c_str(), id.c_str()), RC_OK);
  path.assign(path.size(), '?');  // the entry holds copies
  id.assign(id.size(), '?');
  // The id and path are kept as given, capitals included, unlike the lower-case ids that a scan
  // makes from file names.
  EXPECT_EQ(checked.entries(), (Entries{{"Mixed/Id", "/x/Some.DAT"}}));

  long live = Live();
  // The same id with the same path only raises the count, and the conflict after it adds nothing,
  // so the number of live blocks must not move.
  EXPECT_EQ(hostlayer_data_AddBrokeredData(data, "/x/Some.DAT", "Mixed/Id"), RC_OK);
  EXPECT_EQ(data->fileList->refCount, 2u);
  EXPECT_EQ(hostlayer_data_AddBrokeredData(data, "/y/other.dat", "Mixed/Id"), RC_ID_CONFLICT);
  EXPECT_EQ(Live(), live);
  EXPECT_EQ(checked.entries(), (Entries{{"Mixed/Id", "/x/Some.DAT"}}));

  EXPECT_EQ(hostlayer_data_RemoveBrokeredData(data, "not/there"), RC_OK);
  // Stored data does not hinder lowering the count from 2 to 1; it blocks only the removal of the
  // last reference, which works again once RemoveData has cleared it.
  hostlayer_data_StoreData(data->fileList, 1);
  EXPECT_EQ(hostlayer_data_RemoveBrokeredData(data, "Mixed/Id"), RC_OK);  // 2 -> 1
  EXPECT_EQ(hostlayer_data_RemoveBrokeredData(data, "Mixed/Id"), RC_IN_USE);
  EXPECT_EQ(checked.entries().size(), 1u);
  hostlayer_data_RemoveData(data->fileList);
  EXPECT_EQ(hostlayer_data_RemoveBrokeredData(data, "Mixed/Id"), RC_OK);
  EXPECT_EQ(data->fileList, nullptr);

  // Without duplicate checking the same id gets a second entry, and lookups
  // find the first.
  Startup unchecked;
  ASSERT_EQ(unchecked.Run(), RC_OK);
  ASSERT_EQ(hostlayer_data_AddBrokeredData(unchecked.data(), "/one.dat", "id"), RC_OK);
  ASSERT_EQ(hostlayer_data_AddBrokeredData(unchecked.data(), "/two.dat", "id"), RC_OK);
  EXPECT_EQ(unchecked.entries(), (Entries{{"id", "/one.dat"}, {"id", "/two.dat"}}));
  char *found = nullptr;
  ASSERT_EQ(hostlayer_data_GetFullPathName("id", &found, unchecked.data()), RC_OK);
  EXPECT_STREQ(found, "/one.dat");
}

TEST(DataService, PlatformInfoAndStreamClassWords) {
  EXPECT_EQ(hostlayer_data_ReleaseInterface(nullptr), RC_INVALID_HANDLE);
  Startup startup;
  ASSERT_EQ(startup.Run(), RC_OK);
  DataClass *data = startup.data();
  // Starts at 1 so that the 0 read back is known to have been written by the call.
  uint32_t info = 1;
  EXPECT_EQ(hostlayer_data_GetPlatformInfo(data, &info), RC_OK);
  EXPECT_EQ(info, 0u);
  EXPECT_EQ(hostlayer_data_SetPlatformInfo(data, 0xDEADBEEFu), RC_OK);
  EXPECT_EQ(hostlayer_data_GetPlatformInfo(data, &info), RC_OK);
  EXPECT_EQ(info, 0xDEADBEEFu);

  UrlStreamClass *urlClass = nullptr;
  EXPECT_EQ(hostlayer_data_GetStreamClassData(data, &urlClass), RC_OK);
  ASSERT_NE(urlClass, nullptr);
  EXPECT_EQ(urlClass->heap, startup.set.heapHandle);
  EXPECT_EQ(hostlayer_datastream_Uninit(data), RC_OK);
  // Still RC_OK after the uninit: having no stream class is reported by a null pointer, not by an
  // error code. urlClass held the old pointer until then, so the null proves that it was written.
  EXPECT_EQ(hostlayer_data_GetStreamClassData(data, &urlClass), RC_OK);
  EXPECT_EQ(urlClass, nullptr);
  EXPECT_EQ(hostlayer_datastream_Uninit(data), RC_OK);  // harmless a second time
  ASSERT_EQ(hostlayer_datastream_Init(data, nullptr), RC_OK);
  EXPECT_NE(data->urlStreamClass, nullptr);  // released with the service
}

// Every allocation of a whole start-up fails in turn; each failure gives an
// allowed code and nothing stays after the release, temporary files
// included.
TEST(DataService, StartupsRunningOutOfMemory) {
  REQUIRE_ALLOCATION_CONTROL();
  WarmUp();
  DataTree tree;
  std::string cacheDir = tree.dir.MakeDir("cache");
  std::string list = cacheDir + "/l", header = cacheDir + "/h";
  // scanned and listBytes are set by writeCompleteCache and serve as the reference for the sweeps
  // below.
  Entries scanned;
  std::string listBytes;
  // A start-up that scanned without the memory for one directory succeeds
  // without it, so each round starts from complete cache files.
  auto writeCompleteCache = [&] {
    Startup first;
    first.paths = {tree.root.c_str()};
    first.listPath = list;
    first.headerPath = header;
    ASSERT_EQ(first.Run(), RC_OK);
    scanned = first.entries();
    listBytes = ReadWholeFile(list);
  };

  for (bool scan : {true, false}) {
    SCOPED_TRACE(scan ? "scan" : "from the cache files");
    // Repeated for the second sweep, because the scanning one may have left a list that lacks a
    // directory.
    writeCompleteCache();
    InterfaceSet set;
    const char *paths[] = {tree.root.c_str()};
    // The path count alone picks the mode: 1 scans and rewrites the two cache files, 0 reads them.
    InstallInfo info = hostlayer_test::MakeInstallInfo(paths, scan ? 1 : 0, header.c_str(), list.c_str());
    ResultCode rc = RC_OK;
    long points = hostlayer_test::SweepAllocationFailures(
        [&](long) {
          // Cleared for each round: a handle left from the round before would break the null check
          // after a failure, and a leftover broker header would be kept as if the engine had
          // filled it.
          memset(&set, 0, sizeof set);
          rc = hostlayer_GetInterfaces(&set, &info);
        },
        [&](long) {
          EXPECT_TRUE(rc == RC_OK || rc == RC_OUT_OF_MEMORY || rc == RC_URL_INIT ||
                      rc == RC_FILE_OPEN)
              << std::hex << rc;
          if (rc == RC_OK) {
            ASSERT_NE(set.dataHandle, nullptr);
            // Compared only when reading the cache, as a scan may succeed with fewer entries.
            if (!scan) EXPECT_EQ(EntriesOf(set.dataHandle->fileList), scanned);
          } else {
            EXPECT_EQ(set.dataHandle, nullptr);
          }
          hostlayer_ReleaseInterfaces(&set);
          EXPECT_EQ(SortedNames(cacheDir), (Names{"h", "l"}));
          if (rc != RC_OK) EXPECT_EQ(ReadWholeFile(list), listBytes) << "the old list stays whole";
          // A successful scan may have written a shorter list, so what is on disk now becomes the
          // reference for the next failure.
          listBytes = ReadWholeFile(list);
        });
    // Guards against a sweep that passes because it hardly reached any allocation.
    EXPECT_GT(points, 10);
  }
}

}  // namespace
