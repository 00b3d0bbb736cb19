// The registry of a data service, whose lookups and changes go through its
// lasting id index, against the same calls on a DataClass of the test's own,
// which the layer does not know and therefore walks: random sequences of
// every exported call that reads or changes a registry must give the same
// codes, outputs and lists. Running out of memory in any of them either
// changes nothing at all or gives what the call gives with memory, and the
// index never keeps a block the registry does not need.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "registry/registry.h"
#include "hostlayer.h"
#include "registry/list_rows.h"
#include "support/alloc_control.h"
#include "support/start_up.h"

namespace {

using hostlayer_test::TempDir;

using hostlayer_test::Describe;
using hostlayer_test::Row;
using hostlayer_test::Rows;

char *HeapString(const std::string &text) {
  auto *copy = static_cast<char *>(hostlayer_heap_Malloc(nullptr, uint32_t(text.size() + 1)));
  memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// The link at position at: the head link for 0, else the next field of the
// entry before; past the end, the end link.
FileEntry **LinkAt(DataClass *data, size_t at) {
  FileEntry **link = &data->fileList;
  for (; at > 0 && *link != nullptr; --at) link = &(*link)->next;
  return link;
}

// Where entry stands in the list of data; -1 for null, -2 when not in it.
long PositionOf(const DataClass *data, const FileEntry *entry) {
  if (entry == nullptr) return -1;
  long at = 0;
  for (const FileEntry *e = data->fileList; e != nullptr; e = e->next, ++at) {
    if (e == entry) return at;
  }
  return -2;
}

// Data files under three directories whose names meet again, so that ids
// repeat under other paths; a list file of some of them, and one to append.
struct Files {
  TempDir dir;
  std::vector<std::string> dirs, paths;
  std::string list, more, empty;
  Files() {
    const char *const layout[][3] = {{"Voice_A.dat", "Voice_B.dat", "Lang_X.dat"},
                                     {"Voice_A.dat", "Music_C.dat", "Voice_D.dat"},
                                     {"Voice_B.dat", "Lang_X.dat", "Sfx_E.dat"}};
    for (int d = 0; d < 3; ++d) {
      dirs.push_back(dir.MakeDir("t" + std::to_string(d)));
      for (const char *name : layout[d]) paths.push_back(dir.Write(
          "t" + std::to_string(d) + "/" + name, name));
    }
    list = dir.Write("files.lst", "voice/a\t" + paths[0] + "\r\nlang/x\t" + paths[2] +
                                      "\r\nvoice/a\t" + paths[3] + "\r\n");
    more = dir.Write("more.lst", "sfx/e\t" + paths[8] + "\r\nmusic/c\t" + paths[4] + "\r\n");
    empty = dir.Write("empty.lst", "");
  }
};

const char *const kIds[] = {"voice/a", "voice/b", "lang/x", "music/c", "voice/d", "sfx/e", "none"};

// One data service the layer made, and the test's own DataClass beside it.
struct Pair {
  InterfaceSet set{};
  DataClass plain{};
  DataClass *live = nullptr;
  Pair(uint32_t checking, const std::string &listFile) {
    InstallInfo info = hostlayer_test::MakeInstallInfo(nullptr, 0, nullptr, listFile.c_str(), checking);
    EXPECT_EQ(hostlayer_data_GetInterface(&set, &info), RC_OK);
    live = set.dataHandle;
    plain.checkDuplicates = checking;
    EXPECT_EQ(hostlayer_ParseListFile(&plain, nullptr, listFile.c_str(), &plain.fileList), RC_OK);
  }
  ~Pair() {
    hostlayer_data_ReleaseInterface(live);
    hostlayer_FreeFiles(nullptr, nullptr, plain.fileList);
  }
  DataClass *both(int i) { return i == 0 ? live : &plain; }
};

// One call on one registry: its code and what it handed out.
struct Outcome {
  ResultCode rc = RC_OK;
  std::string out;
  bool operator==(const Outcome &o) const { return rc == o.rc && out == o.out; }
};

// The calls the model draws from, each made the same way on either registry.
class Calls {
 public:
  Calls(const Files &files, std::mt19937 &random) : files_(files), random_(random) {}

  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

  // Draws the next call; Run then makes it on a registry.
  std::string Draw(size_t length) {
    kind_ = Pick(16);
    id_ = kIds[Pick(7)];
    path_ = files_.paths[size_t(Pick(int(files_.paths.size())))];
    if (Pick(5) == 0) path_[path_.rfind('/')] = '\\';  // the same file, spelled another way
    at_ = size_t(Pick(int(length) + 1));
    dirs_.assign(1, files_.dirs[size_t(Pick(3))].c_str());
    if (Pick(2) == 0) dirs_.push_back(files_.dirs[size_t(Pick(3))].c_str());
    value_ = uintptr_t(Pick(3));
    static const char *const names[] = {
        "add brokered", "remove brokered", "add at link", "remove at link", "add tuning",
        "remove tuning", "get entry and store", "full path", "find from link", "open by id",
        "append list file", "free the tail", "new head by hand", "add at link", "full path",
        "new tail by hand"};
    return std::string(names[kind_]) + " id=" + id_ + " path=" + path_ + " at=" +
           std::to_string(at_);
  }

  Outcome Run(DataClass *data) {
    Outcome o;
    TuningInfo tuning{};
    tuning.pathCount = uint16_t(dirs_.size());
    tuning.paths = dirs_.data();
    switch (kind_) {
      case 0:
        o.rc = hostlayer_data_AddBrokeredData(data, path_.c_str(), id_);
        break;
      case 1:
        o.rc = hostlayer_data_RemoveBrokeredData(data, id_);
        break;
      case 2:
      case 13: {
        char *path = HeapString(path_), *id = HeapString(id_);
        o.rc = hostlayer_AddFileToFileList(data, path, id, LinkAt(data, at_));
        if (o.rc == ADD_ALREADY_PRESENT) {
          hostlayer_heap_Free(nullptr, path);
          hostlayer_heap_Free(nullptr, id);
        }
        break;
      }
      case 3:
        o.rc = hostlayer_RemoveFileFromFileList(data, id_, LinkAt(data, at_));
        break;
      case 4:
        o.rc = hostlayer_data_AddTuningData(data, &tuning);
        break;
      case 5:
        o.rc = hostlayer_data_RemoveTuningData(data, &tuning);
        break;
      case 6: {
        FileEntry *entry = nullptr;
        char *path = nullptr;
        uintptr_t stored = 7;
        o.rc = hostlayer_data_GetEntry(data, id_, &entry, &path, &stored);
        o.out = std::to_string(PositionOf(data, entry)) + " " + (path ? path : "-") + " " +
                std::to_string(stored);
        if (entry != nullptr) {
          if (value_ != 0) hostlayer_data_StoreData(entry, value_);
          if (value_ == 0) hostlayer_data_RemoveData(entry);
        }
        break;
      }
      case 7:
      case 14: {
        char *path = reinterpret_cast<char *>(1);
        o.rc = hostlayer_data_GetFullPathName(id_, &path, data);
        bool own = path == nullptr;
        for (FileEntry *e = data->fileList; e != nullptr && path != nullptr; e = e->next) {
          if (e->fullPath == path) own = true;
        }
        o.out = std::string(path ? path : "-") + (own ? "" : " (a copy)");
        hostlayer_data_FreeFullPathName(path, data);
        break;
      }
      case 8: {
        FileEntry *entry = *LinkAt(data, at_);
        o.rc = hostlayer_data_FindFileEntry(id_, nullptr, &entry);
        o.out = std::to_string(PositionOf(data, entry));
        break;
      }
      case 9: {
        FILE *file = nullptr;
        o.rc = hostlayer_localstream_Open(data, nullptr, id_, "rb", &file);
        if (file != nullptr) {
          char bytes[32] = {};
          o.out = std::to_string(fread(bytes, 1, sizeof bytes - 1, file)) + bytes;
          hostlayer_file_Close(file);
        }
        break;
      }
      case 10:
        o.rc = hostlayer_ParseListFile(data, nullptr, files_.more.c_str(), LinkAt(data, SIZE_MAX));
        break;
      case 11: {
        // As a rollback does: the tail released, its link emptied.
        FileEntry **link = LinkAt(data, at_);
        hostlayer_FreeFiles(nullptr, nullptr, *link);
        *link = nullptr;
        break;
      }
      case 12:
      case 15: {
        // A new first or last entry linked in by hand.
        auto *entry = static_cast<FileEntry *>(hostlayer_heap_Calloc(nullptr, 1, sizeof(FileEntry)));
        entry->brokerId = HeapString(id_);
        entry->fullPath = HeapString(path_);
        FileEntry **link = kind_ == 12 ? &data->fileList : LinkAt(data, SIZE_MAX);
        entry->next = *link;
        *link = entry;
        break;
      }
    }
    return o;
  }

 private:
  const Files &files_;
  std::mt19937 &random_;
  int kind_ = 0;
  const char *id_ = "";
  std::string path_;
  size_t at_ = 0;
  std::vector<const char *> dirs_;
  uintptr_t value_ = 0;
};

TEST(RegistryModel, EveryCallGivesWhatTheListWalkGives) {
  Files files;
  for (uint32_t checking : {0u, 1u}) {
    for (unsigned seed = 1; seed <= 25; ++seed) {
      SCOPED_TRACE("checking " + std::to_string(checking) + " seed " + std::to_string(seed));
      std::mt19937 random(seed);
      Calls calls(files, random);
      Pair pair(checking, files.list);
      ASSERT_NE(pair.live, nullptr);
      int indexed = 0;  // steps after which the live registry's index answers
      for (int step = 0; step < 60; ++step) {
        std::string what = calls.Draw(Rows(pair.plain.fileList).size());
        Outcome live = calls.Run(pair.live);
        Outcome plain = calls.Run(&pair.plain);
        ASSERT_TRUE(live == plain) << what << ": live " << std::hex << live.rc << " " << live.out
                                   << ", walked " << plain.rc << " " << plain.out;
        std::vector<Row> a = Rows(pair.live->fileList), b = Rows(pair.plain.fileList);
        ASSERT_TRUE(a == b) << "after " << what << "\nlive:\n"
                            << Describe(a) << "walked:\n"
                            << Describe(b);
        if (hostlayer::FactsOf(pair.live).answers) ++indexed;
      }
      // Only an entry linked in by hand at either end sets the index aside,
      // until the next change: at least two thirds of the steps were the
      // index's.
      EXPECT_GE(indexed, 40);
    }
  }
}

// ---- Running out of memory -----------------------------------------------

long Live() { return hostlayer_test::LiveBlocks(); }

// The first start-up (the transfer library's lasting state) and the first
// directory scan of the process, so that block counts start after them.
void WarmUp(const Files &files) {
  Pair pair(0, files.list);
  ASSERT_NE(pair.live, nullptr);
  const char *paths[] = {files.dirs[0].c_str()};
  TuningInfo tuning{0, 1, paths};
  EXPECT_EQ(hostlayer_data_AddTuningData(&pair.plain, &tuning), RC_OK);
}

TEST(RegistryModel, ACallThatCannotGetIndexMemoryChangesNothing) {
  REQUIRE_ALLOCATION_CONTROL();
  Files files;
  WarmUp(files);
  // Each call once with every allocation granted, for the reference list,
  // then with each of its allocations failed in turn: RC_OUT_OF_MEMORY with
  // the list exactly as before, or the reference result. Undoing the call
  // leaves the blocks of before: the index keeps nothing it no longer needs.
  struct Case {
    const char *name;
    uint32_t checking;
    ResultCode (*call)(DataClass *, const Files &);
    bool fromEmpty = false;  // the registry starts empty, not with the list file
  };
  const Case cases[] = {
      {"brokered add", 1,
       [](DataClass *d, const Files &f) {
         return hostlayer_data_AddBrokeredData(d, f.paths[8].c_str(), "sfx/e");
       }},
      {"brokered add of an entry present", 1,
       [](DataClass *d, const Files &f) {
         return hostlayer_data_AddBrokeredData(d, f.paths[0].c_str(), "voice/a");
       }},
      {"link add at the end", 0,
       [](DataClass *d, const Files &f) -> ResultCode {
         // The strings are the caller's allocations, which may fail too.
         char *path = strdup(f.paths[5].c_str()), *id = strdup("voice/d");
         if (path == nullptr || id == nullptr) {
           free(path);
           free(id);
           return RC_OUT_OF_MEMORY;
         }
         return hostlayer_AddFileToFileList(d, path, id, LinkAt(d, 2));
       }},
      {"tuning add", 0,
       [](DataClass *d, const Files &f) {
         const char *paths[] = {f.dirs[1].c_str(), f.dirs[2].c_str()};
         TuningInfo t{0, 2, paths};
         return hostlayer_data_AddTuningData(d, &t);
       }},
      {"tuning add that conflicts", 1,
       [](DataClass *d, const Files &f) {
         const char *paths[] = {f.dirs[2].c_str()};
         TuningInfo t{0, 1, paths};
         return hostlayer_data_AddTuningData(d, &t);
       }},
      {"list file appended", 0,
       [](DataClass *d, const Files &f) {
         return hostlayer_ParseListFile(d, nullptr, f.more.c_str(), LinkAt(d, SIZE_MAX));
       }},
      {"list file into an empty registry", 0,
       [](DataClass *d, const Files &f) {
         return hostlayer_ParseListFile(d, nullptr, f.more.c_str(), &d->fileList);
       },
       true},
  };
  // Back to the three entries of the list file, as they were read.
  auto undo = [](DataClass *d, size_t keep) {
    FileEntry **link = LinkAt(d, keep);
    hostlayer_FreeFiles(nullptr, nullptr, *link);
    *link = nullptr;
    for (FileEntry *e = d->fileList; e != nullptr; e = e->next) e->refCount = 0;
    // An index that stepped aside comes back with the next change.
    hostlayer_data_RemoveBrokeredData(d, "none");
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Row> before, reference;
    ResultCode expected;
    {
      Pair pair(c.checking, c.fromEmpty ? files.empty : files.list);
      before = Rows(pair.live->fileList);
      expected = c.call(pair.live, files);
      reference = Rows(pair.live->fileList);
    }
    Pair pair(c.checking, c.fromEmpty ? files.empty : files.list);
    long points = hostlayer_test::SweepAllocationFailures(
        [&](long k) {
          ResultCode rc = c.call(pair.live, files);
          hostlayer_test::DisarmAllocationFailure();
          std::vector<Row> after = Rows(pair.live->fileList);
          if (rc == RC_OUT_OF_MEMORY || rc == RC_FILE_OPEN) {
            // A list file keeps the entries it linked before running out
            // (among them the one whose strings it could not make); the
            // caller releases them. Every other call changes nothing.
            bool partial = (c.call == cases[5].call || c.call == cases[6].call) &&
                           after.size() >= before.size();
            if (partial) after.resize(before.size());
            EXPECT_TRUE(after == before) << "allocation " << k << ":\n" << Describe(after);
          } else {
            EXPECT_EQ(rc, expected) << "allocation " << k;
            EXPECT_TRUE(after == reference) << "allocation " << k << ":\n" << Describe(after);
          }
          // Every id still answers as the walk does (which cannot pass an
          // entry without an id).
          bool walkable = true;
          for (FileEntry *e = pair.live->fileList; e != nullptr; e = e->next) {
            walkable = walkable && e->brokerId != nullptr;
          }
          for (const char *id : kIds) {
            if (!walkable) break;
            FileEntry *walked = pair.live->fileList;
            hostlayer_data_FindFileEntry(id, nullptr, &walked);
            char *path = nullptr;
            hostlayer_data_GetFullPathName(id, &path, pair.live);
            EXPECT_EQ(path, walked != nullptr ? walked->fullPath : nullptr) << id;
          }
          undo(pair.live, before.size());
        },
        [&](long) { EXPECT_TRUE(Rows(pair.live->fileList) == before); });
    EXPECT_GT(points, 0);
  }
}

TEST(RegistryModel, AHeadStoredByHandIsNoticedAndTheIndexRebuiltByTheNextChange) {
  REQUIRE_ALLOCATION_CONTROL();
  Files files;
  Pair pair(1, files.list);
  // The first two entries swapped by hand: lang/x comes first.
  for (DataClass *data : {pair.live, &pair.plain}) {
    FileEntry *first = data->fileList, *second = first->next;
    first->next = second->next;
    second->next = first;
    data->fileList = second;
  }
  auto expectLookupsAlike = [&] {
    for (const char *id : kIds) {
      char *live = nullptr, *plain = nullptr;
      hostlayer_data_GetFullPathName(id, &live, pair.live);
      hostlayer_data_GetFullPathName(id, &plain, &pair.plain);
      EXPECT_EQ(live != nullptr ? std::string(live) : "-", plain != nullptr ? std::string(plain) : "-")
          << id;
    }
  };
  expectLookupsAlike();
  std::vector<Row> before = Rows(pair.live->fileList);

  // The next change rebuilds the index; when it cannot, an add of an entry
  // present still succeeds without memory, and a new one is refused whole.
  char *path = HeapString(files.paths[0]), *id = HeapString("voice/a");
  hostlayer_test::ArmAllocationFailure(1);
  ResultCode present = hostlayer_AddFileToFileList(pair.live, path, id, &pair.live->fileList);
  hostlayer_test::DisarmAllocationFailure();
  EXPECT_EQ(present, ADD_ALREADY_PRESENT);
  hostlayer_heap_Free(nullptr, path);
  hostlayer_heap_Free(nullptr, id);
  pair.live->fileList->next->refCount = 0;  // back to what the list file said
  // Each allocation of the add failed in turn: the two copies, the index's
  // rebuild, the entry and its room in the index.
  long refusals = 0;
  for (long k = 1;; ++k) {
    hostlayer_test::ArmAllocationFailure(k);
    ResultCode rc = hostlayer_data_AddBrokeredData(pair.live, "/new.dat", "new");
    bool reached = hostlayer_test::ArmedFailureReached();
    hostlayer_test::DisarmAllocationFailure();
    if (!reached) {
      EXPECT_EQ(rc, RC_OK);
      break;
    }
    ++refusals;
    EXPECT_EQ(rc, RC_OUT_OF_MEMORY) << k;
    EXPECT_TRUE(Rows(pair.live->fileList) == before) << k;
    expectLookupsAlike();
  }
  EXPECT_GE(refusals, 5);
  EXPECT_EQ(hostlayer_data_AddBrokeredData(&pair.plain, "/new.dat", "new"), RC_OK);
  EXPECT_TRUE(Rows(pair.live->fileList) == Rows(pair.plain.fileList));
  expectLookupsAlike();
}

TEST(RegistryModel, TheReleaseAndARolledBackTuningCallLeaveNoBlock) {
  REQUIRE_ALLOCATION_CONTROL();
  Files files;
  WarmUp(files);
  long start = Live();
  {
    // With checking on, the third directory holds lang/x under another
    // path than the list file: the call fails and rolls its adds back.
    Pair pair(1, files.list);
    const char *paths[] = {files.dirs[1].c_str(), files.dirs[2].c_str()};
    TuningInfo tuning{0, 2, paths};
    std::vector<Row> before = Rows(pair.live->fileList);
    long loaded = Live();
    EXPECT_EQ(hostlayer_data_AddTuningData(pair.live, &tuning), RC_ID_CONFLICT);
    EXPECT_TRUE(Rows(pair.live->fileList) == before);
    EXPECT_EQ(Live(), loaded);
    // Many adds grow the index; removing them all gives its blocks back.
    for (int i = 0; i < 3000; ++i) {
      std::string id = "many/" + std::to_string(i);
      ASSERT_EQ(hostlayer_data_AddBrokeredData(pair.live, "/p.dat", id.c_str()), RC_OK);
    }
    for (int i = 0; i < 3000; ++i) {
      std::string id = "many/" + std::to_string(i);
      ASSERT_EQ(hostlayer_data_RemoveBrokeredData(pair.live, id.c_str()), RC_OK);
    }

    EXPECT_EQ(Live(), loaded);
    EXPECT_TRUE(Rows(pair.live->fileList) == before);
  }
  EXPECT_EQ(Live(), start);
}

}  // namespace
