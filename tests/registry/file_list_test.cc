// The file list: lookups, adds with and without duplicate checking, removes
// guarded by stored data, and the release of whole lists.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "hostlayer.h"
#include "support/alloc_control.h"

namespace {

// Exercises a linked list of file entries, each with an id, a path, a registration count and one
// stored value. The fixture owns one list: its helpers feed it heap strings, read it back as pairs
// and release what is left after the test. Adds and removes take the address of a link, so they
// can start at the head or inside the chain, and their result tells who owns the strings or
// whether the entry stays. Tests outside the fixture build their own lists and count live blocks
// or make allocations fail.
char *const kUntouched = reinterpret_cast<char *>(0x5a5a);
// Stands in an entry output to show whether a lookup wrote to it; it must never be dereferenced.
FileEntry *const kUntouchedEntry = reinterpret_cast<FileEntry *>(0x5a5a);

// A heap string, as the list's adders hand it over.
char *HeapString(const char *text) {
  // The size includes the terminator, so the copy below brings it along.
  auto size = static_cast<uint32_t>(strlen(text)) + 1;
  auto *copy = static_cast<char *>(hostlayer_heap_Malloc(nullptr, size));
  memcpy(copy, text, size);
  return copy;
}

using Listing = std::vector<std::pair<std::string, std::string>>;  // id, path

// Each test gets a new fixture, so data_ starts zeroed: an empty list with duplicate checking off.
// A test that wants checking turns it on itself.
class FileList : public ::testing::Test {
 protected:
  // A test that frees the list itself must set fileList to null, or the entries would be freed a
  // second time here.
  void TearDown() override { hostlayer_FreeFiles(nullptr, nullptr, data_.fileList); }

  // On RC_OK the new entry owns both strings, and on a conflict the list releases them. Only
  // ADD_ALREADY_PRESENT leaves them to be freed here. Without a link the add starts at the head.
  ResultCode Add(const char *id, const char *path, FileEntry **link = nullptr) {
    char *ownedPath = HeapString(path);
    char *ownedId = HeapString(id);
    ResultCode rc =
        hostlayer_AddFileToFileList(&data_, ownedPath, ownedId, link ? link : &data_.fileList);
    if (rc == ADD_ALREADY_PRESENT) {  // still the caller's
      hostlayer_heap_Free(nullptr, ownedPath);
      hostlayer_heap_Free(nullptr, ownedId);
    }
    return rc;
  }

  // An entry as the list-file reader makes it: refCount 0.
  FileEntry *AppendAsRead(const char *id, const char *path) {
    // Walking links instead of entries spares a special case: on an empty list the link still
    // points at the head, and the new entry is stored there.
    FileEntry **link = &data_.fileList;
    while (*link != nullptr) link = &(*link)->next;
    // The zeroed block supplies the null next that ends the chain, along with refCount 0 and no
    // stored data.
    auto *entry = static_cast<FileEntry *>(hostlayer_heap_Calloc(nullptr, 1, sizeof(FileEntry)));
    entry->brokerId = HeapString(id);
    entry->fullPath = HeapString(path);
    *link = entry;
    return entry;
  }

  // The texts are copied, so a listing stays valid after entries are freed. Every entry must hold
  // both strings, since a std::string cannot be made from null.
  Listing List() const {
    Listing listing;
    for (FileEntry *e = data_.fileList; e != nullptr; e = e->next)
      listing.emplace_back(e->brokerId, e->fullPath);
    return listing;
  }

  // Index 0 is the head, and an index past the end gives null.
  FileEntry *Entry(size_t index) const {
    FileEntry *e = data_.fileList;
    while (index-- > 0 && e != nullptr) e = e->next;
    return e;
  }

  DataClass data_ = {};
};

TEST_F(FileList, AddsAtTheEndInOrder) {
  EXPECT_EQ(Add("b", "/d/b.dat"), RC_OK);
  EXPECT_EQ(Add("a", "/d/a.dat"), RC_OK);
  EXPECT_EQ(Add("c", "/d/c.dat"), RC_OK);
  EXPECT_EQ(List(), (Listing{{"b", "/d/b.dat"}, {"a", "/d/a.dat"}, {"c", "/d/c.dat"}}));
  for (FileEntry *e = data_.fileList; e != nullptr; e = e->next) {
    // A new entry counts as one registration.
    EXPECT_EQ(e->refCount, 1u);
    EXPECT_EQ(e->storedData, 0u);
  }
}

TEST_F(FileList, WithoutDuplicateCheckingTheSameFileIsListedTwice) {
  ASSERT_EQ(Add("x", "/d/x.dat"), RC_OK);
  ASSERT_EQ(Add("x", "/d/x.dat"), RC_OK);
  ASSERT_EQ(Add("x", "/other/x.dat"), RC_OK);
  // Both pointers are taken before the remove, because the first two entries hold equal texts and
  // only the address tells which one went.
  FileEntry *first = Entry(0);
  FileEntry *second = Entry(1);
  EXPECT_EQ(first->refCount, 1u);

  // This variable is both input and output: the search starts at the entry it holds and stores the
  // match in it.
  FileEntry *found = data_.fileList;
  EXPECT_EQ(hostlayer_data_FindFileEntry("x", nullptr, &found), RC_OK);
  EXPECT_EQ(found, first);

  // One remove takes one entry, the first match, so two of the three remain.
  EXPECT_EQ(hostlayer_RemoveFileFromFileList(&data_, "x", &data_.fileList), RC_OK);
  EXPECT_EQ(data_.fileList, second);
  EXPECT_EQ(List(), (Listing{{"x", "/d/x.dat"}, {"x", "/other/x.dat"}}));
}

TEST_F(FileList, WithDuplicateCheckingTheFirstEntryOfTheIdDecides) {
  struct DuplicateCase {
    const char *path;
    ResultCode expected;
  };
  const DuplicateCase cases[] = {
      {"/a/b.dat", ADD_ALREADY_PRESENT},
      {"\\a\\b.dat", ADD_ALREADY_PRESENT},  // "/" and "\" are one separator
      {"/a\\b.dat", ADD_ALREADY_PRESENT},
      {"/a/B.dat", RC_ID_CONFLICT},  // letter case counts
      {"/a/b.da", RC_ID_CONFLICT},
      {"/a/b.dat2", RC_ID_CONFLICT},
      {"/a/b.dat/", RC_ID_CONFLICT},
      {"", RC_ID_CONFLICT},
      {"/a_b.dat", RC_ID_CONFLICT},
  };
  data_.checkDuplicates = 1;
  ASSERT_EQ(Add("a/b", "/a/b.dat"), RC_OK);
  // Rises only when the file is already present. Three of the cases are, so the count ends at 4,
  // and a conflict leaves it as it was.
  uint32_t expectedCount = 1;
  for (const DuplicateCase &c : cases) {
    EXPECT_EQ(Add("a/b", c.path), c.expected) << c.path;
    if (c.expected == ADD_ALREADY_PRESENT) ++expectedCount;
    EXPECT_EQ(data_.fileList->refCount, expectedCount) << c.path;
    // The entry keeps the path it was first added with; a matching path with other separators does
    // not replace it.
    EXPECT_EQ(List(), (Listing{{"a/b", "/a/b.dat"}})) << c.path;
  }
  // Ids are compared case-sensitively: another id is another entry.
  EXPECT_EQ(Add("A/b", "/x/A_b.dat"), RC_OK);
  EXPECT_EQ(List(), (Listing{{"a/b", "/a/b.dat"}, {"A/b", "/x/A_b.dat"}}));
}

TEST_F(FileList, OnlyTheFirstEntryWithTheIdIsCompared) {
  ASSERT_EQ(Add("x", "/one/x.dat"), RC_OK);
  ASSERT_EQ(Add("x", "/two/x.dat"), RC_OK);  // checking is still off
  data_.checkDuplicates = 1;
  // The second entry has exactly this path, but the search ends at the first "x", whose path is
  // "/one/x.dat", and that one differs.
  EXPECT_EQ(Add("x", "/two/x.dat"), RC_ID_CONFLICT);
  EXPECT_EQ(Add("x", "/one/x.dat"), ADD_ALREADY_PRESENT);
  EXPECT_EQ(Entry(0)->refCount, 2u);
  EXPECT_EQ(Entry(1)->refCount, 1u);
}

TEST_F(FileList, ALinkIntoTheMiddleSeesOnlyTheEntriesFromThereOn) {
  data_.checkDuplicates = 1;
  ASSERT_EQ(Add("a", "/d/a.dat"), RC_OK);
  ASSERT_EQ(Add("b", "/d/b.dat"), RC_OK);
  // This is the address of a field inside the first entry, so it is valid only while that entry
  // lives.
  FileEntry **middle = &Entry(0)->next;

  // "a" lies before the link: no conflict, a second entry at the end.
  EXPECT_EQ(Add("a", "/elsewhere/a.dat", middle), RC_OK);
  // "b" can be reached from the link, so its differing path is a conflict.
  EXPECT_EQ(Add("b", "/elsewhere/b.dat", middle), RC_ID_CONFLICT);
  EXPECT_EQ(List(),
            (Listing{{"a", "/d/a.dat"}, {"b", "/d/b.dat"}, {"a", "/elsewhere/a.dat"}}));

  FileEntry *found = *middle;
  EXPECT_EQ(hostlayer_data_FindFileEntry("a", nullptr, &found), RC_OK);
  EXPECT_EQ(found, Entry(2));

  // The remove from the middle takes the later "a", then unlinks "b" through
  // the link itself.
  EXPECT_EQ(hostlayer_RemoveFileFromFileList(&data_, "a", middle), RC_OK);
  EXPECT_EQ(List(), (Listing{{"a", "/d/a.dat"}, {"b", "/d/b.dat"}}));
  EXPECT_EQ(hostlayer_RemoveFileFromFileList(&data_, "b", middle), RC_OK);
  EXPECT_EQ(List(), (Listing{{"a", "/d/a.dat"}}));
  // The link is this very field, so removing "b" through it must leave null here, not a pointer to
  // the freed entry.
  EXPECT_EQ(Entry(0)->next, nullptr);
}

TEST_F(FileList, RemovingTheFirstMiddleAndLastEntries) {
  for (const char *id : {"a", "b", "c", "d"}) ASSERT_EQ(Add(id, "/p.dat"), RC_OK);
  // "c" is the landmark: its neighbours go one by one, and the links to and from it are checked
  // after each remove.
  FileEntry *c = Entry(2);
  EXPECT_EQ(hostlayer_RemoveFileFromFileList(&data_, "b", &data_.fileList), RC_OK);
  EXPECT_EQ(Entry(0)->next, c);
  EXPECT_EQ(hostlayer_RemoveFileFromFileList(&data_, "a", &data_.fileList), RC_OK);
  EXPECT_EQ(data_.fileList, c);
  EXPECT_EQ(hostlayer_RemoveFileFromFileList(&data_, "d", &data_.fileList), RC_OK);
  EXPECT_EQ(c->next, nullptr);
  // Removing an id that is not listed succeeds and changes nothing. The same holds for an id in
  // another letter case and, at the end, for an empty list.
  EXPECT_EQ(hostlayer_RemoveFileFromFileList(&data_, "missing", &data_.fileList), RC_OK);
  EXPECT_EQ(hostlayer_RemoveFileFromFileList(&data_, "C", &data_.fileList), RC_OK);
  EXPECT_EQ(data_.fileList, c);
  EXPECT_EQ(hostlayer_RemoveFileFromFileList(&data_, "c", &data_.fileList), RC_OK);
  EXPECT_EQ(data_.fileList, nullptr);
  EXPECT_EQ(hostlayer_RemoveFileFromFileList(&data_, "c", &data_.fileList), RC_OK);
}

TEST_F(FileList, StoredDataGuardsTheLastRegistration) {
  struct RemoveCase {
    uint32_t refCount;
    uintptr_t stored;
    ResultCode expected;
    bool stays;
    // Checked only when the entry stays, since a removed entry can no longer be read.
    uint32_t countAfter;
  };
  // A count above one is just lowered, whatever is stored: {3, 7} ends at 2. At one or zero the
  // stored value decides: nonzero refuses the remove and keeps the count, so {1, 7} stays at 1,
  // and zero lets the entry go.
  const RemoveCase cases[] = {
      {1, 0, RC_OK, false, 0},
      {1, 7, RC_IN_USE, true, 1},
      {0, 0, RC_OK, false, 0},     // read from the list file
      {0, 7, RC_IN_USE, true, 0},  // read from the list file, data stored on it
      {2, 0, RC_OK, true, 1},
      {2, 7, RC_OK, true, 1},
      {3, 7, RC_OK, true, 2},
  };
  for (const RemoveCase &c : cases) {
    // Neighbours on both sides show that a remove from the middle joins the chain again and
    // touches nothing else.
    ASSERT_EQ(Add("before", "/d/before.dat"), RC_OK);
    FileEntry *entry = AppendAsRead("x", "/d/x.dat");
    ASSERT_EQ(Add("after", "/d/after.dat"), RC_OK);
    entry->refCount = c.refCount;
    ASSERT_EQ(hostlayer_data_StoreData(entry, c.stored), RC_OK);

    EXPECT_EQ(hostlayer_RemoveFileFromFileList(&data_, "x", &data_.fileList), c.expected)
        << c.refCount << "/" << c.stored;
    if (c.stays) {
      EXPECT_EQ(Entry(1), entry);
      EXPECT_EQ(entry->refCount, c.countAfter);
      EXPECT_EQ(entry->storedData, c.stored);
      EXPECT_EQ(List(), (Listing{{"before", "/d/before.dat"},
                                 {"x", "/d/x.dat"},
                                 {"after", "/d/after.dat"}}));
    } else {
      EXPECT_EQ(List(), (Listing{{"before", "/d/before.dat"}, {"after", "/d/after.dat"}}));
    }
    hostlayer_FreeFiles(nullptr, nullptr, data_.fileList);
    // The next case adds to this list and TearDown frees it, so the freed head must not stay here.
    data_.fileList = nullptr;
  }
}

TEST_F(FileList, ClearingTheStoredDataLetsTheEntryGo) {
  // The entry reaches its last registration in two ways: by one remove from a count of two, or
  // with the count of zero that a list-file entry starts with.
  for (uint32_t refCount : {2u, 0u}) {
    ASSERT_EQ(Add("voice/a", "/d/voice_a.dat"), RC_OK);
    if (refCount == 0) {
      Entry(0)->refCount = 0;
    } else {
      // The flag stays on for the second round, where it has no effect because the list is empty
      // again before the add.
      data_.checkDuplicates = 1;
      ASSERT_EQ(Add("voice/a", "/d/voice_a.dat"), ADD_ALREADY_PRESENT);
    }
    FileEntry *entry = kUntouchedEntry;
    char *path = kUntouched;
    uintptr_t stored = 99;
    ASSERT_EQ(hostlayer_data_GetEntry(&data_, "voice/a", &entry, &path, &stored), RC_OK);
    EXPECT_EQ(stored, 0u);
    ASSERT_EQ(hostlayer_data_StoreData(entry, 0x1234), RC_OK);
    ASSERT_EQ(hostlayer_data_GetEntry(&data_, "voice/a", &entry, &path, &stored), RC_OK);
    EXPECT_EQ(stored, 0x1234u);

    // From two, this remove succeeds despite the stored data and leaves one registration. From
    // zero it is skipped, as the very first remove is already refused.
    if (refCount == 2) {
      EXPECT_EQ(hostlayer_RemoveFileFromFileList(&data_, "voice/a", &data_.fileList), RC_OK);
    }
    EXPECT_EQ(hostlayer_RemoveFileFromFileList(&data_, "voice/a", &data_.fileList), RC_IN_USE);
    EXPECT_EQ(data_.fileList, entry);
    // Clearing the value is all it takes: the same remove that was just refused now succeeds.
    ASSERT_EQ(hostlayer_data_RemoveData(entry), RC_OK);
    EXPECT_EQ(entry->storedData, 0u);
    EXPECT_EQ(hostlayer_RemoveFileFromFileList(&data_, "voice/a", &data_.fileList), RC_OK);
    EXPECT_EQ(data_.fileList, nullptr);
  }
}

TEST_F(FileList, LookupsLendTheEntrysOwnPath) {
  ASSERT_EQ(Add("voice/a", "/d/voice_a.dat"), RC_OK);
  ASSERT_EQ(Add("voice/b", "/d/voice_b.dat"), RC_OK);
  FileEntry *b = Entry(1);

  char *path = kUntouched;
  ASSERT_EQ(hostlayer_data_GetFullPathName("voice/b", &path, &data_), RC_OK);
  // The same pointer, not a copy: the path belongs to the entry and is valid only as long as the
  // entry is.
  EXPECT_EQ(path, b->fullPath);
  // Giving the path back must not free it, or the entry would be left with a dangling pointer; the
  // second lookup confirms that it is still in place.
  EXPECT_EQ(hostlayer_data_FreeFullPathName(path, &data_), RC_OK);
  EXPECT_STREQ(b->fullPath, "/d/voice_b.dat");  // still the entry's
  char *again = nullptr;
  ASSERT_EQ(hostlayer_data_GetFullPathName("voice/b", &again, &data_), RC_OK);
  EXPECT_EQ(again, path);

  // Ids are matched byte for byte: neither case nor a prefix finds one.
  for (const char *id : {"Voice/a", "voice/", "voice/a/", "", "voice/c"}) {
    // Set again for each id, so that the null expected below comes from this lookup and not from
    // the one before.
    path = kUntouched;
    EXPECT_EQ(hostlayer_data_GetFullPathName(id, &path, &data_), RC_NOT_FOUND) << id;
    EXPECT_EQ(path, nullptr) << id;

    // A failed search sets this variable to null, so a caller that still needs its starting entry
    // has to keep it elsewhere.
    FileEntry *found = data_.fileList;
    EXPECT_EQ(hostlayer_data_FindFileEntry(id, nullptr, &found), RC_NOT_FOUND) << id;
    EXPECT_EQ(found, nullptr) << id;

    // The entry query keeps its outputs when the id is not registered.
    FileEntry *entry = kUntouchedEntry;
    char *entryPath = kUntouched;
    uintptr_t stored = 99;
    EXPECT_EQ(hostlayer_data_GetEntry(&data_, id, &entry, &entryPath, &stored), RC_NOT_FOUND);
    EXPECT_EQ(entry, kUntouchedEntry);
    EXPECT_EQ(entryPath, kUntouched);
    EXPECT_EQ(stored, 99u);
  }

  FileEntry *entry = nullptr;
  uintptr_t stored = 99;
  ASSERT_EQ(hostlayer_data_GetEntry(&data_, "voice/b", &entry, &path, &stored), RC_OK);
  EXPECT_EQ(entry, b);
  EXPECT_EQ(path, b->fullPath);
  EXPECT_EQ(stored, 0u);

  // A search from an entry sees only the entries from there on.
  FileEntry *found = b;
  EXPECT_EQ(hostlayer_data_FindFileEntry("voice/a", nullptr, &found), RC_NOT_FOUND);
  EXPECT_EQ(found, nullptr);
  // Starting from null is allowed and counts as searching an empty list.
  found = nullptr;
  EXPECT_EQ(hostlayer_data_FindFileEntry("voice/a", nullptr, &found), RC_NOT_FOUND);
  EXPECT_EQ(found, nullptr);

  DataClass empty = {};
  path = kUntouched;
  EXPECT_EQ(hostlayer_data_GetFullPathName("voice/a", &path, &empty), RC_NOT_FOUND);
  EXPECT_EQ(path, nullptr);
}

TEST(FileListOwnership, TheResultSettlesWhoOwnsTheStrings) {
  REQUIRE_ALLOCATION_CONTROL();
  DataClass data = {};
  // Without checking, the second and third adds would just make new entries, and neither of the
  // other two results would come up.
  data.checkDuplicates = 1;
  // Later counts are taken relative to this one, so blocks that were live before the test do not
  // matter.
  long empty = hostlayer_test::LiveBlocks();
  ASSERT_EQ(hostlayer_AddFileToFileList(&data, HeapString("/d/x.dat"), HeapString("x"),
                                        &data.fileList),
            RC_OK);
  long listed = hostlayer_test::LiveBlocks();
  EXPECT_EQ(listed, empty + 3);  // the entry owns both strings

  // Already present: the caller still owns its two strings and frees them.
  char *path = HeapString("\\d\\x.dat");
  char *id = HeapString("x");
  ASSERT_EQ(hostlayer_AddFileToFileList(&data, path, id, &data.fileList), ADD_ALREADY_PRESENT);
  // Just the caller's two strings have been added: no entry was made, and neither string was
  // freed.
  EXPECT_EQ(hostlayer_test::LiveBlocks(), listed + 2);
  EXPECT_STREQ(path, "\\d\\x.dat");
  EXPECT_STREQ(id, "x");
  hostlayer_heap_Free(nullptr, path);
  hostlayer_heap_Free(nullptr, id);
  EXPECT_EQ(hostlayer_test::LiveBlocks(), listed);

  // A conflict releases them.
  ASSERT_EQ(hostlayer_AddFileToFileList(&data, HeapString("/e/x.dat"), HeapString("x"),
                                        &data.fileList),
            RC_ID_CONFLICT);
  EXPECT_EQ(hostlayer_test::LiveBlocks(), listed);

  // The header is released together with the list, which is why the count returns to the start
  // without a separate free.
  hostlayer_FreeFiles(nullptr, HeapString("header"), data.fileList);
  EXPECT_EQ(hostlayer_test::LiveBlocks(), empty);
}

TEST(FileListOwnership, OutOfMemoryReleasesTheStringsAndLeavesTheListAlone) {
  REQUIRE_ALLOCATION_CONTROL();
  for (uint32_t checkDuplicates : {0u, 1u}) {
    DataClass data = {};
    data.checkDuplicates = checkDuplicates;
    ASSERT_EQ(hostlayer_AddFileToFileList(&data, HeapString("/d/a.dat"), HeapString("a"),
                                          &data.fileList),
              RC_OK);
    FileEntry *first = data.fileList;
    ResultCode rc = RC_OK;
    // The strings come from the id conversion, as in a scan, so that every
    // allocation of the path from file to entry fails in turn.
    long points = hostlayer_test::SweepAllocationFailures(
        [&](long) {
          char *id = nullptr;
          char *path = nullptr;
          rc = hostlayer_BuildBrokerIdFromFullPath(nullptr, "/d/B.dat", &id, &path);
          // The add takes charge of both strings even when it runs out of memory, so a failed run
          // has nothing to free here.
          if (rc == RC_OK) rc = hostlayer_AddFileToFileList(&data, path, id, &data.fileList);
        },
        [&](long k) {
          // A failure must not disturb the list: the head is the same entry, and on an error
          // nothing hangs behind it.
          EXPECT_EQ(data.fileList, first) << k;
          if (rc != RC_OK) {
            EXPECT_EQ(rc, RC_OUT_OF_MEMORY) << k;
            EXPECT_EQ(first->next, nullptr) << k;
            return;
          }
          ASSERT_NE(first->next, nullptr) << k;
          EXPECT_STREQ(first->next->brokerId, "b");
          EXPECT_STREQ(first->next->fullPath, "/d/B.dat");
          // Takes the run's own entry out again, which puts the list back to the single entry it
          // had before.
          EXPECT_EQ(hostlayer_RemoveFileFromFileList(&data, "b", &data.fileList), RC_OK);
        });
    // The count is the same with checking on and off, so the search for duplicates allocates
    // nothing.
    EXPECT_EQ(points, 3);  // the id, the path copy, the entry
    hostlayer_FreeFiles(nullptr, nullptr, data.fileList);
  }
}

TEST(FreeFiles, ReleasesTheHeaderAndEveryEntry) {
  REQUIRE_ALLOCATION_CONTROL();
  long before = hostlayer_test::LiveBlocks();
  // Neither a header nor a list is needed; with both null the call changes nothing.
  hostlayer_FreeFiles(nullptr, nullptr, nullptr);
  hostlayer_FreeFiles(nullptr, HeapString(""), nullptr);
  EXPECT_EQ(hostlayer_test::LiveBlocks(), before);

  // A chain with an entry whose parse failed: it holds no strings.
  FileEntry *list = nullptr;
  FileEntry **link = &list;
  for (int i = 0; i < 3; ++i) {
    *link = static_cast<FileEntry *>(hostlayer_heap_Calloc(nullptr, 1, sizeof(FileEntry)));
    // The third entry keeps the null strings that Calloc gave it, and the release must cope with
    // them. The chain has seven blocks: three entries and four strings.
    if (i < 2) {
      (*link)->brokerId = HeapString("id");
      (*link)->fullPath = HeapString("/p.dat");
    }
    link = &(*link)->next;
  }
  hostlayer_FreeFiles(nullptr, nullptr, list);
  EXPECT_EQ(hostlayer_test::LiveBlocks(), before);
}

}  // namespace
