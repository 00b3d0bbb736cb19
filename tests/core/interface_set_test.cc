// Start-up and release of the interface set.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "hostlayer.h"
#include "support/alloc_control.h"
#include "support/start_up.h"

namespace {

using hostlayer_test::MakeInstallInfo;

TEST(GetInterfaces, RefusesAnyOtherVersionAndLeavesTheSetByteForByte) {
  const uint16_t versions[] = {0x0000, 0x0100, 0x01FF, 0x0201, 0x0300, 0x2000, 0xFFFF};
  for (uint16_t version : versions) {
    InstallInfo info = MakeInstallInfo();
    info.fmtVersion = version;
    InterfaceSet set;
    memset(&set, 0xA5, sizeof set);
    InterfaceSet before = set;
    EXPECT_EQ(hostlayer_GetInterfaces(&set, &info), RC_VERSION) << std::hex << version;
    EXPECT_EQ(memcmp(&set, &before, sizeof set), 0) << std::hex << version;
  }
}

TEST(GetInterfaces, TestsOnlyTheSixteenBitVersionField) {
  InstallInfo info = MakeInstallInfo();
  info.pathCount = 0;
  InterfaceSet set = {};
  ASSERT_EQ(hostlayer_GetInterfaces(&set, &info), RC_OK);
  hostlayer_ReleaseInterfaces(&set);
  // pathCount shares the first 32-bit word; a version in the wrong half fails.
  uint32_t word = 0x02000000u;
  memcpy(&info, &word, sizeof word);
  EXPECT_EQ(hostlayer_GetInterfaces(&set, &info), RC_VERSION);
}

TEST(GetInterfaces, FillsTheSetOfAnEmptyInstall) {
  InstallInfo info = MakeInstallInfo();
  InterfaceSet set = {};
  set.reserved = 0xDEADBEEF;
  ASSERT_EQ(hostlayer_GetInterfaces(&set, &info), RC_OK);
  EXPECT_EQ(set.reserved, 0xDEADBEEFu);
  ASSERT_NE(set.heapInterface, nullptr);
  EXPECT_EQ(set.heapHandle, nullptr);
  EXPECT_EQ(set.critsecInterface, nullptr);
  EXPECT_EQ(set.critsecHandle, 0u);
  EXPECT_EQ(set.dataAuxInterface, nullptr);
  EXPECT_EQ(set.logInterface, nullptr);
  EXPECT_EQ(set.logHandle, 0u);
  EXPECT_EQ(set.brokerHeader, nullptr);
  ASSERT_NE(set.clockInterface, nullptr);
  ASSERT_NE(set.clockHandle, nullptr);

  RelativeTime elapsed = {-1, -1, -1};
  EXPECT_EQ(set.clockInterface->GetRelativeTime(set.clockHandle, &elapsed), RC_OK);
  EXPECT_GE(elapsed.wallMs, 0);
  EXPECT_GE(elapsed.userMs, 0);
  EXPECT_GE(elapsed.systemMs, 0);

  EXPECT_EQ(hostlayer_ReleaseInterfaces(&set), RC_OK);
  EXPECT_EQ(set.clockHandle, nullptr);
  EXPECT_EQ(set.dataHandle, nullptr);
}

TEST(ReleaseInterfaces, IsHarmlessTwice) {
  InstallInfo info = MakeInstallInfo();
  InterfaceSet set = {};
  ASSERT_EQ(hostlayer_GetInterfaces(&set, &info), RC_OK);
  long live = hostlayer_test::LiveBlocks();
  EXPECT_EQ(hostlayer_ReleaseInterfaces(&set), RC_OK);
  InterfaceSet afterFirst = set;
  EXPECT_EQ(hostlayer_ReleaseInterfaces(&set), RC_OK);
  EXPECT_EQ(memcmp(&set, &afterFirst, sizeof set), 0);
  if (hostlayer_test::AllocationControlAvailable()) EXPECT_LT(hostlayer_test::LiveBlocks(), live);
}

TEST(ReleaseInterfaces, LeavesTablesAndHeaderWordsInPlace) {
  InstallInfo info = MakeInstallInfo();
  InterfaceSet set = {};
  ASSERT_EQ(hostlayer_GetInterfaces(&set, &info), RC_OK);
  const IHeap *heap = set.heapInterface;
  const IClock *clock = set.clockInterface;
  hostlayer_ReleaseInterfaces(&set);
  EXPECT_EQ(set.heapInterface, heap);
  EXPECT_EQ(set.clockInterface, clock);
}

// The first start-up of a process makes the transfer library's lasting
// global state; counts and leak checks start after it.
void WarmUp(const InstallInfo &info) {
  InterfaceSet set = {};
  ASSERT_EQ(hostlayer_GetInterfaces(&set, &info), RC_OK);
  hostlayer_ReleaseInterfaces(&set);
}

TEST(GetInterfaces, ClockOutOfMemoryRollsBackAndLeavesNothing) {
  REQUIRE_ALLOCATION_CONTROL();
  InstallInfo info = MakeInstallInfo();
  InterfaceSet set = {};
  WarmUp(info);

  // The clock is the last constructor: its two blocks are the last two
  // allocations of a start-up.
  hostlayer_test::ArmAllocationFailure(LONG_MAX);
  ASSERT_EQ(hostlayer_GetInterfaces(&set, &info), RC_OK);
  long total = hostlayer_test::AllocationsSinceArm();
  hostlayer_test::DisarmAllocationFailure();
  hostlayer_ReleaseInterfaces(&set);
  ASSERT_GE(total, 2);

  for (long failing : {total - 1, total}) {
    InterfaceSet fresh = {};
    long before = hostlayer_test::LiveBlocks();
    hostlayer_test::ArmAllocationFailure(failing);
    ResultCode rc = hostlayer_GetInterfaces(&fresh, &info);
    hostlayer_test::DisarmAllocationFailure();
    EXPECT_EQ(rc, RC_OUT_OF_MEMORY) << "allocation " << failing;
    EXPECT_EQ(fresh.clockHandle, nullptr);
    EXPECT_EQ(fresh.clockInterface, nullptr);
    EXPECT_EQ(fresh.dataHandle, nullptr);
    EXPECT_EQ(hostlayer_test::LiveBlocks(), before);
  }
}

TEST(GetInterfaces, EveryAllocationFailureRollsBack) {
  REQUIRE_ALLOCATION_CONTROL();
  InstallInfo info = MakeInstallInfo();
  InterfaceSet set;
  ResultCode rc = RC_OK;
  WarmUp(info);
  long points = hostlayer_test::SweepAllocationFailures(
      [&](long) {
        memset(&set, 0, sizeof set);
        rc = hostlayer_GetInterfaces(&set, &info);
      },
      [&](long k) {
        if (rc == RC_OK) {
          hostlayer_ReleaseInterfaces(&set);
          return;
        }
        // The data service's URL class reports a failed transfer-library
        // set-up as RC_URL_INIT.
        EXPECT_TRUE(rc == RC_OUT_OF_MEMORY || rc == RC_URL_INIT) << "allocation " << k;
        EXPECT_EQ(set.dataHandle, nullptr);
        EXPECT_EQ(set.clockHandle, nullptr);
      });
  EXPECT_GE(points, 2);
}

}  // namespace
