// The per-call id index: every answer it gives must be the one a walk of the
// list gives, while the list changes under it and when its memory runs out.
#include "data/id_index.h"

#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "hostlayer.h"
#include "support/alloc_control.h"

namespace {

using hostlayer::IdIndex;
using hostlayer::WalkFrom;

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
FileEntry **Walk(FileEntry **link, const char *id) { return WalkFrom(link, id, nullptr); }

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
    FileEntry **end = WalkFrom(&head, nullptr, index);
    ASSERT_EQ(end, Walk(&head, nullptr));
    *end = NewEntry(id, "/d/" + std::to_string(serial));
    hostlayer::NoteAppended(index, *end);
  }
  // Unlinks the first entry with id from link on, found through the index.
  void Unlink(IdIndex *index, FileEntry **link, const std::string &id) {
    FileEntry **at = WalkFrom(link, id.c_str(), index);
    ASSERT_EQ(at, Walk(link, id.c_str()));
    FileEntry *entry = *at;
    if (entry == nullptr) return;
    *at = entry->next;
    hostlayer::NoteUnlinked(index, entry);
    entry->next = nullptr;
    hostlayer_FreeFiles(nullptr, nullptr, entry);
  }
};

std::string RandomId(std::mt19937 &random, int pool) {
  return "id/" + std::to_string(std::uniform_int_distribution<int>(0, pool - 1)(random));
}

// Every id of the pool, and one that is never used, must come out from the
// root as the walk has it; from every other link the end, and an id, too.
void ExpectSameAnswers(TestList &list, FileEntry **root, IdIndex &index, int pool) {
  for (int i = -1; i < pool; ++i) {
    std::string id = i < 0 ? "absent" : "id/" + std::to_string(i);
    ASSERT_EQ(WalkFrom(root, id.c_str(), &index), Walk(root, id.c_str())) << "id " << id;
  }
  for (FileEntry **link : list.Links()) {
    ASSERT_EQ(WalkFrom(link, nullptr, &index), Walk(link, nullptr));
    ASSERT_EQ(WalkFrom(link, "id/0", &index), Walk(link, "id/0"));
  }
}

TEST(IdIndex, AnswersAsTheListWalkWhileTheListChanges) {
  struct Case {
    int pool;      // distinct ids: few give long same-id chains, many grow the buckets
    int initial;   // entries before the index is built
    int rootAt;    // the index covers the list from this link on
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
      ASSERT_TRUE(index.Build(nullptr, root, true));
      for (int step = 0; step < 300; ++step) {
        int op = std::uniform_int_distribution<int>(0, 9)(random);
        std::string id = RandomId(random, c.pool);
        if (op < 5) {
          list.Append(&index, id, serial++);
        } else if (op < 8) {
          list.Unlink(&index, root, id);
        } else {
          // A removal walked from a later link takes out an entry that need
          // not be the first of its id.
          std::vector<FileEntry **> links = list.Links();
          auto from = std::uniform_int_distribution<size_t>(size_t(c.rootAt), links.size() - 1);
          list.Unlink(&index, links[from(random)], id);
        }
        if (HasFatalFailure()) return;
        ASSERT_EQ(index.mode(), IdIndex::kIds);
        if (step % 30 == 0) ExpectSameAnswers(list, root, index, c.pool);
      }
      ExpectSameAnswers(list, root, index, c.pool);
    }
  }
}

TEST(IdIndex, EndOnlyIndexFollowsAppendsAndStepsAsideForIds) {
  TestList list;
  for (int i = 0; i < 5; ++i) list.Append(nullptr, "id/" + std::to_string(i % 2), i);
  IdIndex index;
  ASSERT_TRUE(index.Build(nullptr, &list.head, false));
  EXPECT_EQ(index.mode(), IdIndex::kEnd);
  EXPECT_EQ(index.Stop(&list.head, "id/1"), nullptr);  // ids are left to the walk
  for (int i = 5; i < 9; ++i) list.Append(&index, "id/1", i);
  ExpectSameAnswers(list, &list.head, index, 2);

  // Removing an entry in the middle keeps the end; removing the last entry
  // moves it where this index cannot follow, and it turns itself off.
  list.Unlink(&index, &list.head, "id/0");
  EXPECT_EQ(index.mode(), IdIndex::kEnd);
  FileEntry **last = list.Links()[list.Links().size() - 2];
  list.Unlink(&index, last, "id/1");
  EXPECT_EQ(index.mode(), IdIndex::kOff);
  ExpectSameAnswers(list, &list.head, index, 2);
}

TEST(IdIndex, ForgetsEntriesOutsideItsReach) {
  // An entry unlinked from before the root is not one the index knows; it
  // must not pretend to still know the list.
  TestList list;
  for (int i = 0; i < 4; ++i) list.Append(nullptr, "id/" + std::to_string(i), i);
  IdIndex index;
  ASSERT_TRUE(index.Build(nullptr, &list.head->next->next, true));
  list.Unlink(&index, &list.head, "id/0");
  EXPECT_EQ(index.mode(), IdIndex::kOff);
  ExpectSameAnswers(list, &list.head->next, index, 4);
}

// Answers for every link and every id of entries, compared without any
// allocation of the test's own, so that an armed failure meets only the
// index.
void ExpectSameAnswersQuietly(FileEntry **head, IdIndex &index, FileEntry *const *entries,
                              size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const char *id = entries[i]->brokerId;
    ASSERT_EQ(WalkFrom(head, id, &index), Walk(head, id));
  }
  ASSERT_EQ(WalkFrom(head, "absent", &index), Walk(head, "absent"));
  for (FileEntry **link = head;; link = &(*link)->next) {
    ASSERT_EQ(WalkFrom(link, nullptr, &index), Walk(link, nullptr));
    if (*link == nullptr) break;
  }
}

TEST(IdIndex, RunningOutOfMemoryLeavesTheAnswersToTheWalk) {
  REQUIRE_ALLOCATION_CONTROL();
  // Building over 100 entries and following 600 appends and 200 removals
  // allocates buckets, several node chunks and grown buckets. Whichever of
  // them fails, every answer is still the walk's, and nothing leaks. The
  // entries are made beforehand, so the index is all that allocates.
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
        index.Build(nullptr, &head, true);
        size_t next = kInitial;
        for (size_t step = 0; step < kSteps; ++step) {
          if (step % 4 == 3) {
            const char *id = entries[step]->brokerId;
            FileEntry **at = WalkFrom(&head, id, &index);
            ASSERT_EQ(at, Walk(&head, id));
            if (*at == nullptr) continue;
            FileEntry *gone = *at;
            *at = gone->next;
            hostlayer::NoteUnlinked(&index, gone);
          } else {
            FileEntry **end = WalkFrom(&head, nullptr, &index);
            ASSERT_EQ(end, Walk(&head, nullptr));
            *end = entries[next++];
            (*end)->next = nullptr;
            hostlayer::NoteAppended(&index, *end);
          }
        }
        ExpectSameAnswersQuietly(&head, index, entries.data(), kAll);
      },
      [&](long) { relink(); });

  for (FileEntry *entry : entries) {
    entry->next = nullptr;
    hostlayer_FreeFiles(nullptr, nullptr, entry);
  }
}

}  // namespace
