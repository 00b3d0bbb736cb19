// The heap, lock, log and clock services.
#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>
#include <time.h>

#include "core/clock.h"
#include "hostlayer.h"

namespace {

TEST(HeapService, TablePassesStraightToTheExportedFunctions) {
  InterfaceSet set = {};
  set.heapHandle = reinterpret_cast<void *>(0x1);
  EXPECT_EQ(hostlayer_heap_GetInterface(&set, nullptr), RC_OK);
  EXPECT_EQ(set.heapHandle, nullptr);
  const IHeap *heap = set.heapInterface;
  ASSERT_NE(heap, nullptr);
  EXPECT_EQ(heap->Malloc, &hostlayer_heap_Malloc);
  EXPECT_EQ(heap->Calloc, &hostlayer_heap_Calloc);
  EXPECT_EQ(heap->Realloc, &hostlayer_heap_Realloc);
  EXPECT_EQ(heap->Free, &hostlayer_heap_Free);
  EXPECT_EQ(hostlayer_heap_ReleaseInterface(nullptr), RC_OK);
}

TEST(HeapService, BehavesAsTheSystemAllocator) {
  auto *zeroed = static_cast<unsigned char *>(hostlayer_heap_Calloc(nullptr, 16, 4));
  ASSERT_NE(zeroed, nullptr);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(zeroed[i], 0);
  hostlayer_heap_Free(nullptr, zeroed);

  // Realloc of null allocates; Free of null does nothing.
  auto *grown = static_cast<char *>(hostlayer_heap_Realloc(nullptr, nullptr, 4));
  ASSERT_NE(grown, nullptr);
  memcpy(grown, "abc", 4);
  grown = static_cast<char *>(hostlayer_heap_Realloc(nullptr, grown, 4096));
  ASSERT_NE(grown, nullptr);
  EXPECT_STREQ(grown, "abc");
  hostlayer_heap_Free(nullptr, grown);
  hostlayer_heap_Free(nullptr, nullptr);

  void *block = hostlayer_heap_Malloc(nullptr, 10);
  EXPECT_NE(block, nullptr);
  hostlayer_heap_Free(nullptr, block);
}

TEST(LockService, OffersNoTableAndAFixedLockWord) {
  InterfaceSet set;
  memset(&set, 0xFF, sizeof set);
  EXPECT_EQ(hostlayer_critsec_GetInterface(&set, nullptr), RC_OK);
  EXPECT_EQ(set.critsecInterface, nullptr);
  EXPECT_EQ(set.critsecHandle, 0u);
  EXPECT_EQ(hostlayer_critsec_ReleaseInterface(7), RC_OK);

  EXPECT_EQ(hostlayer_critsec_ObjOpen(0, nullptr, nullptr), RC_INVALID_ARG);
  const uint32_t firsts[] = {0, 1, 0xFFFFFFFF};
  for (uint32_t first : firsts) {
    uint32_t lock = 0;
    EXPECT_EQ(hostlayer_critsec_ObjOpen(first, reinterpret_cast<void *>(0x40), &lock), RC_OK);
    EXPECT_EQ(lock, 0x1234abcdu);
  }
  // Unbalanced and nested use is harmless.
  EXPECT_EQ(hostlayer_critsec_Enter(LOCK_DUMMY_HANDLE), RC_OK);
  EXPECT_EQ(hostlayer_critsec_Enter(LOCK_DUMMY_HANDLE), RC_OK);
  EXPECT_EQ(hostlayer_critsec_Leave(LOCK_DUMMY_HANDLE), RC_OK);
  EXPECT_EQ(hostlayer_critsec_Leave(0), RC_OK);
  EXPECT_EQ(hostlayer_critsec_ObjClose(0), RC_OK);
  EXPECT_EQ(hostlayer_critsec_ObjClose(LOCK_DUMMY_HANDLE), RC_OK);
}

TEST(LogService, OffersNoTable) {
  InterfaceSet set;
  memset(&set, 0xFF, sizeof set);
  EXPECT_EQ(hostlayer_log_GetInterface(&set, nullptr), RC_OK);
  EXPECT_EQ(set.logInterface, nullptr);
  EXPECT_EQ(set.logHandle, 0u);
  EXPECT_EQ(hostlayer_log_ReleaseInterface(3), RC_OK);
}

struct WallCase {
  int32_t startS, startUs, nowS, nowUs, expectedMs;
};

TEST(ClockArithmetic, WallMilliseconds) {
  const WallCase cases[] = {
      {10, 0, 10, 999, 0},            // under a millisecond, same second
      {10, 999999, 11, 0, 1},         // negative microsecond difference truncates toward zero
      {10, 0, 10, 999999, 999},
      {10, 500000, 12, 499999, 2000}, // 1999.999 ms elapsed: -1 µs truncates to 0
      {10, 5, 9, 999999, 0},          // clock set back
      {10, 5, 10, 4, 0},              // set back within the second
      {0, 0, 2147483, 647000, 2147483647},  // the last exact reading
      {0, 0, 2147484, 0, INT32_MAX},        // past it: saturated
      {0, 0, INT32_MAX, 999999, INT32_MAX},
  };
  for (const WallCase &c : cases) {
    EXPECT_EQ(hostlayer::ElapsedWallMs(c.startS, c.startUs, c.nowS, c.nowUs), c.expectedMs)
        << c.startS << "." << c.startUs << " -> " << c.nowS << "." << c.nowUs;
  }
}

TEST(ClockArithmetic, CpuMilliseconds) {
  struct CpuCase {
    int32_t start, now;
    int64_t ticksPerSecond;
    int32_t expectedMs;
  };
  const CpuCase cases[] = {
      {0, 7, 100, 70},
      {5, 5, 100, 0},
      {3, 4, 1000, 1},
      {0, 1, 3, 333},                         // truncation
      {0, 2147483, 100, 21474830},            // exact up to 2,147,483 ticks
      {0, 2147484, 1, INT32_MAX},             // the 32-bit product would overflow
      {-100, INT32_MAX, 100, INT32_MAX},
      {0, 5, 0, 0},                           // no tick rate
  };
  for (const CpuCase &c : cases) {
    EXPECT_EQ(hostlayer::ElapsedCpuMs(c.start, c.now, c.ticksPerSecond), c.expectedMs)
        << c.start << " -> " << c.now << " at " << c.ticksPerSecond;
  }
  EXPECT_TRUE(hostlayer::CpuReadingBeforeStart(10, 9));
  EXPECT_FALSE(hostlayer::CpuReadingBeforeStart(10, 10));
}

TEST(ClockService, ReportsElapsedTimeOfItsOwnStart) {
  InterfaceSet set = {};
  ASSERT_EQ(hostlayer_clock_GetInterface(&set, nullptr), RC_OK);
  ASSERT_NE(set.clockHandle, nullptr);
  ASSERT_NE(set.clockHandle->start, nullptr);
  EXPECT_EQ(set.clockInterface->GetRelativeTime, &hostlayer_clock_GetRelativeTime);

  // Move the start back by 2.5 s and 300 CPU ticks.
  ClockStart *start = set.clockHandle->start;
  start->seconds -= 2;
  start->microseconds -= 500000;
  if (start->microseconds < 0) {
    start->microseconds += 1000000;
    start->seconds -= 1;
  }
  start->userTicks -= 300;
  RelativeTime elapsed = {};
  ASSERT_EQ(hostlayer_clock_GetRelativeTime(set.clockHandle, &elapsed), RC_OK);
  EXPECT_GE(elapsed.wallMs, 2500);
  EXPECT_LT(elapsed.wallMs, 60000);
  EXPECT_GE(elapsed.userMs, 300 * 1000 / sysconf(_SC_CLK_TCK));

  // A start in the future reads as 0.
  start->seconds += 1000;
  start->userTicks += 1000000;
  start->systemTicks += 1000000;
  ASSERT_EQ(hostlayer_clock_GetRelativeTime(set.clockHandle, &elapsed), RC_OK);
  EXPECT_EQ(elapsed.wallMs, 0);
  EXPECT_EQ(elapsed.userMs, 0);
  EXPECT_EQ(elapsed.systemMs, 0);

  EXPECT_EQ(hostlayer_clock_ReleaseInterface(set.clockHandle), RC_OK);
}

TEST(ClockService, RejectsANullClock) {
  RelativeTime elapsed = {11, 22, 33};
  EXPECT_EQ(hostlayer_clock_GetRelativeTime(nullptr, &elapsed), RC_INVALID_HANDLE);
  EXPECT_EQ(elapsed.wallMs, 11);
  EXPECT_EQ(elapsed.userMs, 22);
  EXPECT_EQ(elapsed.systemMs, 33);
  EXPECT_EQ(hostlayer_clock_ReleaseInterface(nullptr), RC_INVALID_HANDLE);
}

TEST(ResultCodes, HaveTheirFixedValues) {
  struct Code {
    uint32_t actual, expected;
    const char *name;
  };
  const Code codes[] = {
      {RC_OK, 0x00000000, "RC_OK"},
      {RC_FAILED, 0x80000000, "RC_FAILED"},
      {RC_NOT_SUPPORTED, 0x80000001, "RC_NOT_SUPPORTED"},
      {RC_NULL_HANDLE, 0x80000002, "RC_NULL_HANDLE"},
      {RC_FILE_OPEN, 0x80000003, "RC_FILE_OPEN"},
      {RC_READ, 0x80000004, "RC_READ"},
      {RC_WRITE, 0x80000005, "RC_WRITE"},
      {RC_INVALID_HANDLE, 0x80000006, "RC_INVALID_HANDLE"},
      {RC_INVALID_ARG, 0x80000007, "RC_INVALID_ARG"},
      {RC_OUT_OF_MEMORY, 0x8000000A, "RC_OUT_OF_MEMORY"},
      {RC_NULL_STRING, 0x80000010, "RC_NULL_STRING"},
      {RC_NOT_FOUND, 0x80000014, "RC_NOT_FOUND"},
      {RC_ID_CONFLICT, 0x80000018, "RC_ID_CONFLICT"},
      {RC_FILE_CLOSE, 0x80000103, "RC_FILE_CLOSE"},
      {RC_SEEK, 0x80000104, "RC_SEEK"},
      {RC_FIND_ARG, 0x8000010D, "RC_FIND_ARG"},
      {RC_SYSTEM, 0x8000010E, "RC_SYSTEM"},
      {RC_IN_USE, 0x80000112, "RC_IN_USE"},
      {RC_URL_INIT, 0x80000113, "RC_URL_INIT"},
      {RC_VERSION, 0x80000300, "RC_VERSION"},
      {ADD_ALREADY_PRESENT, 2, "ADD_ALREADY_PRESENT"},
  };
  for (const Code &c : codes) {
    EXPECT_EQ(c.actual, c.expected) << c.name;
    // The header's own lookup, as a C++ engine calls it.
    EXPECT_STREQ(hostlayer_ResultName(c.expected), c.name);
    EXPECT_NE(hostlayer_ResultMeaning(c.expected), nullptr) << c.name;
  }
  for (ResultCode none : {1u, 3u, 0x7FFFFFFFu, 0x80000008u, 0x80000114u, 0xFFFFFFFFu}) {
    EXPECT_EQ(hostlayer_ResultName(none), nullptr) << none;
    EXPECT_EQ(hostlayer_ResultMeaning(none), nullptr) << none;
  }

  // The map yields every code once, failures with bit 31 set.
  int count = 0;
#define CHECK_CODE(name, value, meaning)                                      \
  ++count;                                                                    \
  EXPECT_NE(strlen(meaning), 0u);                                             \
  EXPECT_STREQ(hostlayer_ResultMeaning(name), meaning);                       \
  EXPECT_EQ(static_cast<ResultCode>(name) > 0x7FFFFFFFu,                      \
            static_cast<ResultCode>(name) != RC_OK &&                         \
                static_cast<ResultCode>(name) != ADD_ALREADY_PRESENT) << #name;
  HOSTLAYER_RESULT_MAP(CHECK_CODE)
#undef CHECK_CODE
  EXPECT_EQ(count, static_cast<int>(sizeof codes / sizeof codes[0]));
}

}  // namespace
