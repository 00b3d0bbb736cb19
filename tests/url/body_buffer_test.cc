// A transfer's body as it arrives: the room its block is given, the bytes it
// keeps across growths, and what it holds once the transfer has ended.
#include <gtest/gtest.h>
#include <malloc.h>
#include <stdint.h>

#include <string>

#include "hostlayer.h"
#include "support/alloc_control.h"
#include "url/body_buffer.h"

namespace {

using hostlayer::BodyBuffer;
using hostlayer::kRoomAheadOfBytes;

constexpr uint32_t kMib = 1u << 20;
constexpr int64_t kNone = -1;

TEST(BodyRoomTest, DoublesTrustsAnAnnouncedLengthOnlySoFarAheadAndKeepsToTheBounds) {
  struct Case {
    const char *what;
    uint32_t capacity;
    uint64_t needed;
    int64_t announced;
    uint32_t bound;
    uint32_t room;
  };
  const Case cases[] = {
      {"the first block, no length", 0, 16384, kNone, 0, 16384},
      {"twice the room", 16384, 16385, kNone, 0, 32768},
      {"a block larger than twice the room", 16384, 100000, kNone, 0, 100000},
      {"doubling stops at the 32-bit size", 3000u * kMib, 3000ull * kMib + 1, kNone, 0,
       UINT32_MAX},
      {"an announced length reserved whole", 0, 100, 1000, 0, 1000},
      {"an announced length of zero is none ahead", 0, 100, 0, 0, 100},
      {"a large announced length: no further ahead than the limit", 0, 16384, 256 * kMib, 0,
       16384 + kRoomAheadOfBytes},
      {"doubling beyond the limit", 32 * kMib, 32 * kMib + 1, 256 * kMib, 0, 64 * kMib},
      {"never past the announced length", 200 * kMib, 200 * kMib + 1, 256 * kMib, 0, 256 * kMib},
      {"gigabytes announced, bytes sent", 0, 10, 3ll << 30, 0, 10 + kRoomAheadOfBytes},
      {"more announced than 32 bits hold", 3000u * kMib, 3000ull * kMib + 1, 5ll << 30, 0,
       UINT32_MAX},
      {"more arrived than announced: doubling again", 100, 150, 100, 0, 200},
      {"the bound caps doubling", 600, 700, kNone, 1000, 1000},
      {"the bound caps an announced length", 0, 10, 5000, 1000, 1000},
      {"exactly the bound", 600, 1000, kNone, 1000, 1000},
  };
  for (const Case &test : cases) {
    SCOPED_TRACE(test.what);
    EXPECT_EQ(hostlayer::BodyRoom(test.capacity, test.needed, test.announced, test.bound),
              test.room);
  }
}

std::string Held(const DataBuffer &content) {
  return std::string(reinterpret_cast<const char *>(content.bytes), content.size);
}

// Blocks of odd sizes, each a different byte, through several growths and
// one block that fills the room exactly; then fitted.
TEST(AppendToBodyTest, KeepsEveryBlockInOrderAndFitsTheBlockToTheBytes) {
  DataBuffer content = {nullptr, 0, nullptr, nullptr};
  BodyBuffer body = {&content, 0};
  std::string expected;
  const uint32_t sizes[] = {1000, 1000, 3000, 3000, 12000, 100, 40000};
  char fill = 'a';
  for (uint32_t size : sizes) {
    std::string block(size, fill++);
    ASSERT_TRUE(hostlayer::AppendToBody(&body, block.data(), size, kNone, 0));
    expected += block;
    EXPECT_GE(body.capacity, content.size);
  }
  EXPECT_EQ(Held(content), expected);
  EXPECT_GT(body.capacity, content.size) << "no room was reserved ahead";
  hostlayer::FitBody(&body);
  EXPECT_EQ(body.capacity, content.size);
  EXPECT_LT(malloc_usable_size(content.bytes), content.size + 64);
  EXPECT_EQ(Held(content), expected);
  hostlayer_heap_Free(nullptr, content.bytes);
}

// The room ahead is dropped when it cannot be had; only the bytes that
// arrived are needed, and a body that cannot hold them is left as it was.
TEST(AppendToBodyTest, FallsBackToTheBytesNeededAndFailsWithoutChange) {
  REQUIRE_ALLOCATION_CONTROL();
  DataBuffer content = {nullptr, 0, nullptr, nullptr};
  BodyBuffer body = {&content, 0, false};
  const std::string first(100, 'x');

  hostlayer_test::ArmAllocationFailure(1);  // the room of 100 + 16 MiB
  bool kept = hostlayer::AppendToBody(&body, first.data(), 100, 256 * kMib, 0);
  hostlayer_test::DisarmAllocationFailure();
  ASSERT_TRUE(kept);
  EXPECT_EQ(body.capacity, 100u);
  EXPECT_EQ(Held(content), first);

  // A bound of just the bytes needed: the room is those bytes, so there is
  // nothing to fall back to.
  unsigned char *const bytes = content.bytes;
  hostlayer_test::ArmAllocationFailure(1);
  kept = hostlayer::AppendToBody(&body, "yy", 2, kNone, 102);
  hostlayer_test::DisarmAllocationFailure();
  EXPECT_FALSE(kept);
  EXPECT_EQ(content.bytes, bytes);
  EXPECT_EQ(body.capacity, 100u);
  EXPECT_EQ(Held(content), first);
  hostlayer_heap_Free(nullptr, content.bytes);
}

// Once the heap has refused the room ahead, the block grows by at most
// kRoomAheadOfBytes past the bytes, not by doubling: the heap is not asked
// again, block after block, for what it refused.
TEST(AppendToBodyTest, AfterARefusedRoomTheBlockGrowsByTheRoomAheadAtMost) {
  REQUIRE_ALLOCATION_CONTROL();
  DataBuffer content = {nullptr, 0, nullptr, nullptr};
  BodyBuffer body = {&content, 0, false};
  const std::string start(20 * kMib, 's');
  ASSERT_TRUE(hostlayer::AppendToBody(&body, start.data(), 20 * kMib, kNone, 0));
  ASSERT_EQ(body.capacity, 20 * kMib);
  EXPECT_FALSE(body.roomRefused);

  hostlayer_test::ArmAllocationFailure(1);  // twice the block, 40 MiB
  bool kept = hostlayer::AppendToBody(&body, "a", 1, kNone, 0);
  hostlayer_test::DisarmAllocationFailure();
  ASSERT_TRUE(kept);
  EXPECT_TRUE(body.roomRefused);
  EXPECT_EQ(body.capacity, 20 * kMib + 1);

  ASSERT_TRUE(hostlayer::AppendToBody(&body, "b", 1, kNone, 0));
  EXPECT_EQ(body.capacity, 20 * kMib + 2 + kRoomAheadOfBytes);
  // ...and never past a bound.
  const std::string more(kRoomAheadOfBytes - 1, 'm');
  ASSERT_TRUE(hostlayer::AppendToBody(&body, more.data(), static_cast<uint32_t>(more.size()),
                                      kNone, 0));
  ASSERT_TRUE(hostlayer::AppendToBody(&body, "cd", 2, kNone, 20 * kMib + kRoomAheadOfBytes + 8));
  EXPECT_EQ(body.capacity, 20 * kMib + kRoomAheadOfBytes + 8);
  EXPECT_EQ(content.size, 20 * kMib + kRoomAheadOfBytes + 3);
  EXPECT_EQ(content.bytes[20 * kMib], 'a');
  EXPECT_EQ(content.bytes[content.size - 1], 'd');
  hostlayer_heap_Free(nullptr, content.bytes);
}

}  // namespace
