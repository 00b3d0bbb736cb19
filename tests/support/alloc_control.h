// Allocation control for tests: the test executable defines malloc, calloc,
// realloc and free, so every allocation of the process (the layer's, the C
// library's, libcurl's) passes through here. A test can make the n-th
// allocation of its thread fail and count the blocks still live.
#ifndef HOSTLAYER_TESTS_SUPPORT_ALLOC_CONTROL_H_
#define HOSTLAYER_TESTS_SUPPORT_ALLOC_CONTROL_H_

#include <climits>
#include <functional>

namespace hostlayer_test {

// False in builds that cannot interpose the allocator (AddressSanitizer).
bool AllocationControlAvailable();

// From now on, the n-th allocation (1-based) made on this thread fails once.
// LONG_MAX only counts.
void ArmAllocationFailure(long n);
// The same for the n-th allocation made on any thread, for code that
// allocates on threads of its own; the count since the arm is then of every
// thread.
void ArmAllocationFailureOnAnyThread(long n);
void DisarmAllocationFailure();
// Allocations made on this thread since the last arm.
long AllocationsSinceArm();
// Whether the armed failure has been handed out.
bool ArmedFailureReached();

// Blocks allocated and not yet freed, over all threads.
long LiveBlocks();

// Skips the current test where allocation control is not available.
#define REQUIRE_ALLOCATION_CONTROL()                                                  \
  do {                                                                                \
    if (!::hostlayer_test::AllocationControlAvailable())                              \
      GTEST_SKIP() << "allocation-failure sweeps need the test allocator, which a "     \
                      "sanitizer build leaves out";                                    \
  } while (0)

// The allocation-failure loop. For k = 1, 2, 3 ...: arm a failure at k, call
// run(k), disarm, call check(k), and expect that no block stayed live across
// the step. run makes the calls under test and keeps their results; check
// asserts on them and releases what run made. The loop ends with the first
// step whose armed failure was not reached. Returns the number of injection
// points exercised. anyThread arms every thread's allocations together.
long SweepAllocationFailures(const std::function<void(long)> &run,
                             const std::function<void(long)> &check, bool anyThread = false);

}  // namespace hostlayer_test

#endif  // HOSTLAYER_TESTS_SUPPORT_ALLOC_CONTROL_H_
