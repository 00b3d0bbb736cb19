// The id index: every answer it gives must be the one a walk of the
// list gives, while the list changes under it and when its memory runs out.
#include "registry/id_index.h"

#include <gtest/gtest.h>
#include <string.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "data/scan.h"
#include "support/temp_dir.h"
#include "registry/file_list.h"
#include "hostlayer.h"
#include "registry/list_rows.h"
#include "support/alloc_control.h"

namespace {

using hostlayer::IdIndex;
using hostlayer::FindLink;
using hostlayer::IdKey;
using hostlayer::KeyOf;

char *HeapString(const std::string &text) {
  auto *copy = static_cast<char *>(hostlayer_heap_Malloc(nullptr, uint32_t(text.size() + 1)));
  memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

FileEntry *NewEntry(const std::string &id, const std::string &path) {
  auto *entry = static_cast<FileEntry *>(hostlayer_heap_Calloc(nullptr, 1, sizeof(FileEntry)));
  entry->brokerId = HeapString(id);
  entry->fullPath = HeapString(path);
  entry->refCount = 1;
  return entry;
}

// The reference: the plain walk.
FileEntry **Walk(FileEntry **link, const char *id) { return FindLink(link, KeyOf(id), nullptr); }

// The same question through index.
FileEntry **FindThrough(FileEntry **link, const char *id, IdIndex *index) {
  return FindLink(link, KeyOf(id), index);
}

// A list whose changes are told to an index, as the list operations do.
struct TestList {
  FileEntry *head = nullptr;
  ~TestList() { hostlayer_FreeFiles(nullptr, nullptr, head); }

  std::vector<FileEntry **> Links() {
    std::vector<FileEntry **> links{&head};
    for (FileEntry *e = head; e != nullptr; e = e->next) links.push_back(&e->next);
    return links;
  }
  void Append(IdIndex *index, const std::string &id, int serial) {
    FileEntry **end = FindThrough(&head, nullptr, index);
    ASSERT_EQ(end, Walk(&head, nullptr));
    if (index != nullptr) ASSERT_TRUE(index->Reserve(1));
    *end = NewEntry(id, "/d/" + std::to_string(serial));
    if (index != nullptr) index->Append(*end, KeyOf((*end)->brokerId));
  }
  // Unlinks the first entry with id from link on, found through the index.
  void Unlink(IdIndex *index, FileEntry **link, const std::string &id) {
    FileEntry **at = FindThrough(link, id.c_str(), index);
    ASSERT_EQ(at, Walk(link, id.c_str()));
    FileEntry *entry = *at;
    if (entry == nullptr) return;
    *at = entry->next;
    if (index != nullptr) index->Unlinked(entry);
    entry->next = nullptr;
    hostlayer_FreeFiles(nullptr, nullptr, entry);
  }
  // Cuts the list off at link, as a rollback does.
  void Cut(IdIndex *index, FileEntry **link) {
    FileEntry *gone = *link;
    if (gone == nullptr) return;
    if (index != nullptr) index->Cut(gone);
    *link = nullptr;
    hostlayer_FreeFiles(nullptr, nullptr, gone);
  }
};

std::string RandomId(std::mt19937 &random, int pool) {
  return "id/" + std::to_string(std::uniform_int_distribution<int>(0, pool - 1)(random));
}

// Every id of the pool, and one that is never used, must come out from
// every link as the walk has it, and so must the end.
void ExpectSameAnswers(TestList &list, FileEntry **root, IdIndex &index, int pool) {
  ASSERT_TRUE(index.Current());
  for (int i = -1; i < pool; ++i) {
    std::string id = i < 0 ? "absent" : "id/" + std::to_string(i);
    FileEntry **stop = Walk(root, id.c_str());
    ASSERT_EQ(FindThrough(root, id.c_str(), &index), stop) << "id " << id;
    ASSERT_EQ(*index.FindFrom(root, KeyOf(id.c_str())), *stop) << "id " << id;
  }
  bool reached = false;
  for (FileEntry **link : list.Links()) {
    reached = reached || link == root;
    ASSERT_EQ(index.Reaches(link), reached);
    ASSERT_EQ(FindThrough(link, nullptr, &index), Walk(link, nullptr));
    for (int i = 0; i < pool && i < 8; ++i) {
      std::string id = "id/" + std::to_string(i);
      ASSERT_EQ(FindThrough(link, id.c_str(), &index), Walk(link, id.c_str()));
    }
  }
}

TEST(IdIndex, AnswersAsTheListWalkWhileTheListChanges) {
  struct Case {
    int pool;     // distinct ids: few give long same-id chains, many grow the buckets
    int initial;  // entries before the index is built
    int rootAt;   // the index covers the list from this link on
  };
  const Case cases[] = {{4, 0, 0}, {4, 30, 0}, {6, 30, 12}, {400, 80, 0}, {400, 80, 40}};
  for (const Case &c : cases) {
    for (unsigned seed = 1; seed <= 4; ++seed) {
      SCOPED_TRACE("pool " + std::to_string(c.pool) + " initial " + std::to_string(c.initial) +
                   " root " + std::to_string(c.rootAt) + " seed " + std::to_string(seed));
      std::mt19937 random(seed);
      TestList list;
      int serial = 0;
      for (int i = 0; i < c.initial; ++i) list.Append(nullptr, RandomId(random, c.pool), serial++);
      FileEntry **root = list.Links()[size_t(c.rootAt)];

      IdIndex index;
      ASSERT_EQ(index.Build(nullptr, root), IdIndex::State::kOn);
      for (int step = 0; step < 400; ++step) {
        int op = std::uniform_int_distribution<int>(0, 39)(random);
        std::string id = RandomId(random, c.pool);
        std::vector<FileEntry **> links = list.Links();
        auto from = std::uniform_int_distribution<size_t>(size_t(c.rootAt), links.size() - 1);
        if (op < 20) {
          list.Append(&index, id, serial++);
        } else if (op < 32) {
          list.Unlink(&index, root, id);
        } else if (op < 39) {
          // A removal walked from a later link takes out an entry that need
          // not be the first of its id.
          list.Unlink(&index, links[from(random)], id);
        } else {
          list.Cut(&index, links[from(random)]);
        }
        if (HasFatalFailure()) return;
        ASSERT_EQ(index.state(), IdIndex::State::kOn);
        if (step % 25 == 0) ExpectSameAnswers(list, root, index, c.pool);
      }
      ExpectSameAnswers(list, root, index, c.pool);
    }
  }
}

TEST(IdIndex, NoticesEntriesLinkedInByHandAndEntriesOutsideItsReach) {
  TestList list;
  for (int i = 0; i < 4; ++i) list.Append(nullptr, "id/" + std::to_string(i), i);
  IdIndex index;
  ASSERT_EQ(index.Build(nullptr, &list.head), IdIndex::State::kOn);
  // A head stored by hand: the index no longer answers (the walk does).
  FileEntry *first = list.head;
  list.head = first->next;
  EXPECT_FALSE(index.Current());
  EXPECT_EQ(FindThrough(&list.head, "id/1", &index), &list.head);
  list.head = first;
  EXPECT_TRUE(index.Current());
  // An entry linked by hand after the last one: the walk finds it and the
  // end moves past it.
  FileEntry **end = list.Links().back();
  *end = NewEntry("id/late", "/d/late");
  EXPECT_FALSE(index.Current());
  EXPECT_EQ(FindThrough(&list.head, "id/late", &index), end);
  EXPECT_EQ(FindThrough(&list.head, nullptr, &index), &(*end)->next);
  FileEntry *late = *end;
  *end = nullptr;
  hostlayer_FreeFiles(nullptr, nullptr, late);
  EXPECT_TRUE(index.Current());

  // An entry unlinked from before the root is not one the index knows; it
  // must not pretend to still know the list.
  IdIndex later;
  ASSERT_EQ(later.Build(nullptr, &list.head->next->next), IdIndex::State::kOn);
  EXPECT_FALSE(later.Reaches(&list.head));
  list.Unlink(&later, &list.head, "id/0");
  EXPECT_EQ(later.state(), IdIndex::State::kOff);
}

TEST(IdIndex, MemoryFollowsTheEntries) {
  // Nothing is held for an empty list, growth keeps within 1.5 nodes an
  // entry, and a list that loses most of its entries moves into smaller
  // blocks; an exact reservation takes no more than asked.
  TestList list;
  IdIndex index;
  ASSERT_EQ(index.Build(nullptr, &list.head), IdIndex::State::kOn);
  EXPECT_EQ(index.HeapBytes(), 0u);
  for (int i = 0; i < 1000; ++i) list.Append(&index, "id/" + std::to_string(i), i);
  size_t grown = index.HeapBytes();
  EXPECT_LE(grown, 1000 * (3 * sizeof(void *) + 4) * 3 / 2 + 1024 * 4);
  for (int i = 0; i < 900; ++i) list.Unlink(&index, &list.head, "id/" + std::to_string(i));
  EXPECT_LT(index.HeapBytes(), grown / 2);
  for (int i = 900; i < 1000; ++i) list.Unlink(&index, &list.head, "id/" + std::to_string(i));
  EXPECT_EQ(index.HeapBytes(), 0u);
  ASSERT_TRUE(index.Reserve(500));
  size_t exact = index.HeapBytes();
  for (int i = 0; i < 500; ++i) list.Append(&index, "id/" + std::to_string(i), i);
  EXPECT_EQ(index.HeapBytes(), exact);
  ExpectSameAnswers(list, &list.head, index, 20);
}

// Answers for every link and every id of entries, compared without any
// allocation of the test's own, so that an armed failure meets only the
// index.
void ExpectSameAnswersQuietly(FileEntry **head, IdIndex &index, FileEntry *const *entries,
                              size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const char *id = entries[i]->brokerId;
    ASSERT_EQ(FindThrough(head, id, &index), Walk(head, id));
  }
  ASSERT_EQ(FindThrough(head, "absent", &index), Walk(head, "absent"));
  for (FileEntry **link = head;; link = &(*link)->next) {
    ASSERT_EQ(FindThrough(link, nullptr, &index), Walk(link, nullptr));
    if (*link == nullptr) break;
  }
}

TEST(IdIndex, RunningOutOfMemoryRefusesTheChangeAndKeepsTheAnswers) {
  REQUIRE_ALLOCATION_CONTROL();
  // Building over 100 entries and following 600 appends and 200 removals
  // allocates and grows the slots and the buckets, and shrinks them. Where
  // a build fails the index is off and holds nothing; where room for an
  // append cannot be had the append is refused and the index stays as it
  // was. Every answer is still the walk's, and nothing leaks. The entries are
  // made beforehand, so the index is all that allocates.
  constexpr size_t kInitial = 100, kSteps = 800, kAll = kInitial + kSteps;
  std::mt19937 random(7);
  std::vector<FileEntry *> entries;
  for (size_t i = 0; i < kAll; ++i) entries.push_back(NewEntry(RandomId(random, 300), "/p"));
  FileEntry *head = nullptr;
  auto relink = [&] {
    for (size_t i = 0; i < kAll; ++i) entries[i]->next = nullptr;
    for (size_t i = 0; i + 1 < kInitial; ++i) entries[i]->next = entries[i + 1];
    head = entries[0];
  };
  relink();

  hostlayer_test::SweepAllocationFailures(
      [&](long) {
        IdIndex index;
        if (index.Build(nullptr, &head) != IdIndex::State::kOn) {
          ASSERT_EQ(index.state(), IdIndex::State::kNoMemory);
          ASSERT_EQ(index.HeapBytes(), 0u);
          return;
        }
        size_t next = kInitial;
        for (size_t step = 0; step < kSteps; ++step) {
          if (step % 4 == 3) {
            const char *id = entries[step]->brokerId;
            FileEntry **at = FindThrough(&head, id, &index);
            ASSERT_EQ(at, Walk(&head, id));
            if (*at == nullptr) continue;
            FileEntry *gone = *at;
            *at = gone->next;
            index.Unlinked(gone);
          } else {
            FileEntry **end = FindThrough(&head, nullptr, &index);
            ASSERT_EQ(end, Walk(&head, nullptr));
            size_t bytes = index.HeapBytes();
            if (!index.Reserve(1)) {
              ASSERT_EQ(index.HeapBytes(), bytes);
              continue;
            }
            *end = entries[next++];
            (*end)->next = nullptr;
            index.Append(*end, KeyOf((*end)->brokerId));
          }
          ASSERT_TRUE(index.Current());
        }
        ExpectSameAnswersQuietly(&head, index, entries.data(), kAll);
      },
      [&](long) { relink(); });

  for (FileEntry *entry : entries) {
    entry->next = nullptr;
    hostlayer_FreeFiles(nullptr, nullptr, entry);
  }
}

// ---- The list operations and the scan, with the index and without -------

using hostlayer_test::Describe;
using hostlayer_test::Row;
using hostlayer_test::Rows;

// The link at position at: the list head for 0, else the next field of
// entry at - 1. Past the end it is the end link.
FileEntry **LinkAt(DataClass &data, size_t at) {
  FileEntry **link = &data.fileList;
  for (; at > 0 && *link != nullptr; --at) link = &(*link)->next;
  return link;
}

size_t Length(const DataClass &data) { return Rows(data.fileList).size(); }

// Two registries that must stay alike: one changed through an index, the
// other through the plain list walk.
struct Twins {
  DataClass indexed = {};
  DataClass walked = {};
  explicit Twins(uint32_t checkDuplicates) {
    indexed.checkDuplicates = checkDuplicates;
    walked.checkDuplicates = checkDuplicates;
  }
  ~Twins() {
    hostlayer_FreeFiles(nullptr, nullptr, indexed.fileList);
    hostlayer_FreeFiles(nullptr, nullptr, walked.fileList);
  }
  void ExpectAlike(const std::string &after) const {
    std::vector<Row> a = Rows(indexed.fileList), b = Rows(walked.fileList);
    ASSERT_TRUE(a == b) << "after " << after << "\nwith the index:\n"
                        << Describe(a) << "with the walk:\n"
                        << Describe(b);
  }
};

TEST(IdIndexedList, AddsAndRemovesLeaveTheListTheWalkLeaves) {
  // Ids and paths from small pools, so that adds meet the same file again
  // (also spelled with the other separator), the same id under another path
  // (a conflict when checking), and ids that repeat (when not checking).
  const char *const paths[] = {"/d/a.dat", "\\d\\a.dat", "/d/A.dat", "/e/a.dat", "/d/a.da"};
  for (uint32_t checking : {0u, 1u}) {
    for (unsigned seed = 1; seed <= 12; ++seed) {
      SCOPED_TRACE("checking " + std::to_string(checking) + " seed " + std::to_string(seed));
      std::mt19937 random(seed);
      auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
      Twins twins(checking);
      for (int call = 0; call < 30; ++call) {
        // What the engine may do between calls: store and clear words on
        // entries, and entries read from the list file count 0.
        for (size_t at = 0, n = Length(twins.indexed); at < n; ++at) {
          int what = pick(8);
          if (what > 1) continue;
          for (DataClass *data : {&twins.indexed, &twins.walked}) {
            FileEntry *entry = *LinkAt(*data, at);
            if (what == 0) entry->storedData = entry->storedData != 0 ? 0 : 0x5a;
            if (what == 1) entry->refCount = 0;
          }
        }
        // Most calls index the whole list; some start further on, as a scan
        // given a later link does.
        size_t rootAt = pick(4) == 0 ? size_t(pick(int(Length(twins.indexed)) + 1)) : 0;
        IdIndex index;
        index.Build(nullptr, LinkAt(twins.indexed, rootAt));
        for (int op = 0; op < 12; ++op) {
          std::string id = "id/" + std::to_string(pick(6));
          // Adds walk from the root when checking, and from wherever the
          // scan's link has moved to when not.
          size_t linkAt = rootAt;
          if (checking == 0 || pick(6) == 0) {
            linkAt += size_t(pick(int(Length(twins.indexed) - rootAt) + 1));
          }
          std::string what;
          ResultCode a, b;
          if (pick(3) != 0) {
            const char *path = paths[pick(5)];
            what = "add " + id + " " + path;
            char *idA = HeapString(id), *pathA = HeapString(path);
            char *idB = HeapString(id), *pathB = HeapString(path);
            a = hostlayer::AddEntry(&twins.indexed, pathA, KeyOf(idA),
                                    LinkAt(twins.indexed, linkAt), &index);
            b = hostlayer::AddEntry(&twins.walked, pathB, KeyOf(idB), LinkAt(twins.walked, linkAt),
                                    nullptr);
            if (a == ADD_ALREADY_PRESENT) {
              hostlayer_heap_Free(nullptr, idA);
              hostlayer_heap_Free(nullptr, pathA);
            }
            if (b == ADD_ALREADY_PRESENT) {
              hostlayer_heap_Free(nullptr, idB);
              hostlayer_heap_Free(nullptr, pathB);
            }
          } else {
            if (pick(4) != 0) linkAt = rootAt;
            // A file's removal looks past the first entry of the id for its
            // own path.
            const char *path = pick(2) == 0 ? paths[pick(5)] : nullptr;
            what = "remove " + id + (path != nullptr ? std::string(" ") + path : "");
            a = hostlayer::RemoveEntry(&twins.indexed, KeyOf(id.c_str()),
                                       LinkAt(twins.indexed, linkAt), &index, path);
            b = hostlayer::RemoveEntry(&twins.walked, KeyOf(id.c_str()),
                                       LinkAt(twins.walked, linkAt), nullptr, path);
          }
          ASSERT_EQ(a, b) << what;
          twins.ExpectAlike(what);
          if (HasFatalFailure()) return;
        }
      }
    }
  }
}

// A random tree of data files whose names repeat across directories, so
// that ids meet again under other paths, with a header file here and there.
std::vector<std::string> MakeTree(const hostlayer_test::TempDir &dir, std::mt19937 &random) {
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
  std::vector<std::string> dirs{dir.path()};
  for (int i = 0; i < 8; ++i) {
    std::string parent = dirs[size_t(pick(int(dirs.size())))];
    std::string sub = parent + "/sub" + std::to_string(i);
    std::filesystem::create_directory(sub);
    dirs.push_back(sub);
  }
  for (const std::string &d : dirs) {
    int files = pick(10);
    for (int f = 0; f < files; ++f) {
      std::string name = "Voice_" + std::to_string(pick(40)) + ".dat";
      std::ofstream(d + "/" + name) << "x";
    }
    if (pick(3) == 0) std::ofstream(d + "/h.hdr") << "header";
  }
  return dirs;
}

TEST(IdIndexedScan, ScansAndRemovalsLeaveTheListTheWalkLeaves) {
  // The same calls both ways: hostlayer_FindFiles and hostlayer_RemoveFiles,
  // which keep an index, against the walker itself with none. Scans start at
  // the head, or at the end link as tuning data without checking does.
  for (uint32_t checking : {0u, 1u}) {
    for (unsigned seed = 1; seed <= 6; ++seed) {
      SCOPED_TRACE("checking " + std::to_string(checking) + " seed " + std::to_string(seed));
      std::mt19937 random(seed);
      auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
      hostlayer_test::TempDir tree;
      std::vector<std::string> dirs = MakeTree(tree, random);
      Twins twins(checking);
      for (int call = 0; call < 25; ++call) {
        const std::string &path = dirs[size_t(pick(int(dirs.size())))];
        const char *paths[] = {path.c_str()};
        int32_t recursive = pick(2);
        bool fromEnd = checking == 0 && pick(2) == 0;
        size_t at = fromEnd ? Length(twins.indexed) : 0;
        std::string what =
            path.substr(tree.path().size()) + " recursive " + std::to_string(recursive);
        ResultCode a, b;
        if (pick(3) != 0) {
          what = "scan " + what;
          a = hostlayer_FindFiles(&twins.indexed, nullptr, 1, paths, nullptr,
                                  LinkAt(twins.indexed, at), recursive);
          b = hostlayer::hostlayer_WalkDir(&twins.walked, nullptr, paths[0], nullptr,
                                           LinkAt(twins.walked, at), recursive, 1, nullptr);
        } else {
          what = "removal " + what;
          a = hostlayer_RemoveFiles(&twins.indexed, nullptr, 1, paths, &twins.indexed.fileList,
                                    recursive);
          b = hostlayer::hostlayer_WalkDir(&twins.walked, nullptr, paths[0], nullptr,
                                           &twins.walked.fileList, recursive, 0, nullptr);
        }
        ASSERT_EQ(a, b) << what;
        twins.ExpectAlike(what);
        if (HasFatalFailure()) return;
        // Stored words guard some last references against the next removal.
        if (pick(4) == 0 && twins.indexed.fileList != nullptr) {
          size_t n = size_t(pick(int(Length(twins.indexed))));
          LinkAt(twins.indexed, n)[0]->storedData ^= 1;
          LinkAt(twins.walked, n)[0]->storedData ^= 1;
        }
      }
    }
  }
}

TEST(IdIndexedScan, AnIndexThatCannotBeAllocatedLeavesTheScanToTheWalk) {
  REQUIRE_ALLOCATION_CONTROL();
  // A scan of a list no data service owns builds its own index; its buckets
  // are the first block it asks for. When they are refused the scan still
  // succeeds, with the list the walk makes.
  hostlayer_test::TempDir flat;
  for (int i = 0; i < 40; ++i) std::ofstream(flat / ("Voice_" + std::to_string(i) + ".dat"));
  const char *paths[] = {flat.path().c_str()};

  Twins twins(1);
  ASSERT_EQ(hostlayer::hostlayer_WalkDir(&twins.walked, nullptr, paths[0], nullptr,
                                         &twins.walked.fileList, 1, 1, nullptr),
            RC_OK);
  // The second scan of the same files only raises counts, through the index
  // or the walk alike.
  for (int pass = 0; pass < 2; ++pass) {
    // An empty list needs no index memory: the first pass fails nothing.
    hostlayer_test::ArmAllocationFailure(pass == 1 ? 1 : LONG_MAX);
    ResultCode rc =
        hostlayer_FindFiles(&twins.indexed, nullptr, 1, paths, nullptr, &twins.indexed.fileList, 1);
    bool reached = hostlayer_test::ArmedFailureReached();
    hostlayer_test::DisarmAllocationFailure();
    EXPECT_EQ(reached, pass == 1);
    EXPECT_EQ(rc, RC_OK);
    if (pass == 1) {
      ASSERT_EQ(hostlayer::hostlayer_WalkDir(&twins.walked, nullptr, paths[0], nullptr,
                                             &twins.walked.fileList, 1, 1, nullptr),
                RC_OK);
    }
    twins.ExpectAlike("pass " + std::to_string(pass));
  }
}

}  // namespace
