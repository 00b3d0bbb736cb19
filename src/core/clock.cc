// The clock service: wall-clock and CPU time elapsed since start-up.
#include "core/clock.h"

#include <stdint.h>
#include <sys/time.h>
#include <sys/times.h>
#include <unistd.h>

#include "hostlayer.h"

namespace hostlayer {
namespace {

// Only the upper end is clamped. Both elapsed-time functions are meant to see a reading that is
// not before the start, so the value is not negative here.
int32_t Saturate(int64_t value) { return value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value); }

// Reads the time of day and the process's CPU ticks, in that order.
void TakeReading(ClockStart *reading) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  reading->seconds = static_cast<int32_t>(now.tv_sec);
  reading->microseconds = static_cast<int32_t>(now.tv_usec);
  struct tms cpu;
  times(&cpu);
  reading->userTicks = static_cast<int32_t>(cpu.tms_utime);
  reading->systemTicks = static_cast<int32_t>(cpu.tms_stime);
}

const IClock kClockInterface = {hostlayer_clock_GetRelativeTime};

}  // namespace

int32_t ElapsedWallMs(int32_t startSeconds, int32_t startMicroseconds, int32_t nowSeconds,
                      int32_t nowMicroseconds) {
  // Seconds decide first, and microseconds count only within the same second. This keeps the total
  // below from being negative.
  if (nowSeconds < startSeconds ||
      (nowSeconds == startSeconds && nowMicroseconds < startMicroseconds)) {
    return 0;
  }
  // 64-bit products: exact inside the 32-bit range, saturated past it.
  int64_t seconds = static_cast<int64_t>(nowSeconds) - startSeconds;
  // This may be negative when the reading falls in a later second. From (10, 900000) to (12,
  // 100000) the differences are 2 and -800000, which gives 2000 - 800 = 1200 ms.
  int64_t microseconds = static_cast<int64_t>(nowMicroseconds) - startMicroseconds;
  return Saturate(seconds * 1000 + microseconds / 1000);
}

int32_t ElapsedCpuMs(int32_t startTicks, int32_t nowTicks, int64_t ticksPerSecond) {
  // sysconf gives -1 when it cannot tell the rate, and a rate of 0 would divide by zero below.
  if (ticksPerSecond <= 0) return 0;
  int64_t ticks = static_cast<int64_t>(nowTicks) - startTicks;
  // Multiplying before dividing keeps the part below one second: 7 ticks at 100 per second give
  // 7000 / 100 = 70 ms, where 7 / 100 first would give 0. The 64-bit product cannot overflow,
  // since the tick difference fits in 33 bits.
  return Saturate(ticks * 1000 / ticksPerSecond);
}

}  // namespace hostlayer

// Needs heapHandle to be filled in already. The set's clock fields are written only after both
// allocations succeed, so a failure leaves them as they were.
extern "C" HOSTLAYER_API ResultCode hostlayer_clock_GetInterface(InterfaceSet *set,
                                                                 const InstallInfo *) {
  void *heap = set->heapHandle;
  auto *state = static_cast<ClockState *>(hostlayer_heap_Calloc(heap, 1, sizeof(ClockState)));
  if (state == nullptr) return RC_OUT_OF_MEMORY;
  auto *start = static_cast<ClockStart *>(hostlayer_heap_Calloc(heap, 1, sizeof(ClockStart)));
  if (start == nullptr) {
    hostlayer_heap_Free(heap, state);
    return RC_OUT_OF_MEMORY;
  }
  hostlayer::TakeReading(start);
  state->start = start;
  // Kept because the release call receives only the state, not the set.
  state->heap = heap;
  set->clockInterface = &hostlayer::kClockInterface;
  set->clockHandle = state;
  return RC_OK;
}

// Measures against the start reading without changing it, so calls do not affect one another. With
// a null clock, out is left unwritten.
extern "C" HOSTLAYER_API ResultCode hostlayer_clock_GetRelativeTime(ClockState *clock,
                                                                    RelativeTime *out) {
  if (clock == nullptr) return RC_INVALID_HANDLE;
  const ClockStart &start = *clock->start;
  ClockStart now;
  hostlayer::TakeReading(&now);
  out->wallMs =
      hostlayer::ElapsedWallMs(start.seconds, start.microseconds, now.seconds, now.microseconds);
  // The tick rate is asked only for a field that is not cut to 0.
  out->userMs = hostlayer::CpuReadingBeforeStart(start.userTicks, now.userTicks)
                    ? 0
                    : hostlayer::ElapsedCpuMs(start.userTicks, now.userTicks, sysconf(_SC_CLK_TCK));
  out->systemMs =
      hostlayer::CpuReadingBeforeStart(start.systemTicks, now.systemTicks)
          ? 0
          : hostlayer::ElapsedCpuMs(start.systemTicks, now.systemTicks, sysconf(_SC_CLK_TCK));
  return RC_OK;
}

extern "C" HOSTLAYER_API ResultCode hostlayer_clock_ReleaseInterface(ClockState *clock) {
  if (clock == nullptr) return RC_INVALID_HANDLE;
  // Read before the state is freed. The start reading goes first for the same reason: its pointer
  // lives inside the state.
  void *heap = clock->heap;
  hostlayer_heap_Free(heap, clock->start);
  hostlayer_heap_Free(heap, clock);
  return RC_OK;
}
