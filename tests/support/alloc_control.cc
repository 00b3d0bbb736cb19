/*
 * Replaces the process's allocation functions with wrappers that can fail one chosen allocation
 * and keep a running count of live blocks, then hand the work to glibc. Allocating wrappers first
 * ask whether the armed count has been reached, and count a block only once glibc has returned it.
 * Arming resets the counters the wrappers advance, and the sweep at the end repeats a test step
 * with the failure moved one allocation further each time. Where the allocator cannot be replaced,
 * stubs report that control is unavailable.
 */
#include "support/alloc_control.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>

#if !defined(HOSTLAYER_NO_ALLOC_CONTROL)

extern "C" {
// glibc's own entry points; calling malloc from the replacement would recurse into itself.
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *block);
}

namespace {

std::atomic<long> g_liveBlocks{0};
// The arming is per thread: a helper thread of a test (a server, a resolver)
// never receives the injected failure.
thread_local long t_failAt = 0;  // 0: disarmed
thread_local long t_count = 0;
thread_local bool t_reached = false;

// Arming across threads: one count for all, taken atomically.
std::atomic<long> g_failAt{0};  // 0: disarmed
std::atomic<long> g_count{0};
std::atomic<bool> g_reached{false};

// An arm for all threads takes precedence, and the per-thread count then stands still. The count
// runs on past the armed number, so the failure is handed out once: armed at 3, calls 1 and 2
// pass, 3 fails, 4 onwards pass.
bool FailThisAllocation() {
  if (g_failAt.load(std::memory_order_relaxed) != 0) {
    // fetch_add returns the old count, so adding 1 gives this call's own number and just one
    // thread can match.
    if (g_count.fetch_add(1, std::memory_order_relaxed) + 1 != g_failAt.load()) return false;
    g_reached.store(true);
    errno = ENOMEM;
    return true;
  }
  if (t_failAt == 0) return false;
  if (++t_count != t_failAt) return false;
  t_reached = true;
  errno = ENOMEM;
  return true;
}

void *Counted(void *block) {
  if (block != nullptr) g_liveBlocks.fetch_add(1, std::memory_order_relaxed);
  return block;
}

}  // namespace

extern "C" {

void *malloc(size_t size) {
  if (FailThisAllocation()) return nullptr;
  return Counted(__libc_malloc(size));
}

void *calloc(size_t count, size_t size) {
  if (FailThisAllocation()) return nullptr;
  return Counted(__libc_calloc(count, size));
}

void *realloc(void *block, size_t size) {
  if (FailThisAllocation()) return nullptr;
  void *moved = __libc_realloc(block, size);
  // A null block makes this a plain allocation, so it is counted. A moved block leaves the count
  // alone, as does a failed resize, which keeps the old block live.
  if (block == nullptr) return Counted(moved);
  // glibc frees the block when asked for size 0 and returns null.
  if (size == 0 && moved == nullptr) g_liveBlocks.fetch_sub(1, std::memory_order_relaxed);
  return moved;
}

void free(void *block) {
  if (block != nullptr) g_liveBlocks.fetch_sub(1, std::memory_order_relaxed);
  __libc_free(block);
}

void *memalign(size_t alignment, size_t size) {
  if (FailThisAllocation()) return nullptr;
  return Counted(__libc_memalign(alignment, size));
}

// Goes through memalign, so the block is tested and counted once.
void *aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void **out, size_t alignment, size_t size) {
  void *block = memalign(alignment, size);
  if (block == nullptr) return ENOMEM;
  *out = block;
  return 0;
}

}  // extern "C"

namespace hostlayer_test {

bool AllocationControlAvailable() { return true; }

void ArmAllocationFailure(long n) {
  g_failAt.store(0);
  g_reached.store(false);
  t_count = 0;
  t_reached = false;
  t_failAt = n;
}

void ArmAllocationFailureOnAnyThread(long n) {
  t_failAt = 0;
  t_reached = false;
  t_count = 0;
  g_count.store(0);
  g_reached.store(false);
  // Stored last, so that other threads start counting only after the counters are reset.
  g_failAt.store(n);
}

void DisarmAllocationFailure() {
  t_failAt = 0;
  g_failAt.store(0);
}
long AllocationsSinceArm() { return g_count.load() != 0 ? g_count.load() : t_count; }
bool ArmedFailureReached() { return t_reached || g_reached.load(); }
long LiveBlocks() { return g_liveBlocks.load(); }

}  // namespace hostlayer_test

#else  // The sanitizer's allocator cannot be replaced.

namespace hostlayer_test {

bool AllocationControlAvailable() { return false; }
void ArmAllocationFailure(long) {}
void ArmAllocationFailureOnAnyThread(long) {}
void DisarmAllocationFailure() {}
long AllocationsSinceArm() { return 0; }
bool ArmedFailureReached() { return false; }
long LiveBlocks() { return 0; }

}  // namespace hostlayer_test

#endif

namespace hostlayer_test {

long SweepAllocationFailures(const std::function<void(long)> &run,
                             const std::function<void(long)> &check, bool anyThread) {
  long points = 0;
  for (long k = 1;; ++k) {
    long before = LiveBlocks();
    if (anyThread) {
      ArmAllocationFailureOnAnyThread(k);
    } else {
      ArmAllocationFailure(k);
    }
    run(k);
    bool reached = ArmedFailureReached();
    DisarmAllocationFailure();
    check(k);
    // Compared after check, which releases what run made. With three allocations in run, k = 1 to
    // 3 are reached, k = 4 is not, and the result is 3.
    EXPECT_EQ(LiveBlocks(), before) << "blocks left behind when allocation " << k << " failed";
    // glibc absorbs some failures (an unbuffered stream instead of a buffer),
    // so the loop runs until the armed failure is no longer reached.
    if (!reached) break;
    ++points;
  }
  return points;
}

}  // namespace hostlayer_test
