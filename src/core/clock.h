// Elapsed-time arithmetic of the clock service, kept pure so that exact
// readings can be fed to it.
#ifndef HOSTLAYER_CORE_CLOCK_H_
#define HOSTLAYER_CORE_CLOCK_H_

#include <stdint.h>

namespace hostlayer {

// Wall-clock milliseconds from (startSeconds, startMicroseconds) to the
// reading: 0 when the reading lies before the start. The microsecond
// difference is divided by 1000 before it is added, truncating toward zero.
// A result past INT32_MAX is INT32_MAX.
int32_t ElapsedWallMs(int32_t startSeconds, int32_t startMicroseconds, int32_t nowSeconds,
                      int32_t nowMicroseconds);

// True when a CPU reading of nowTicks is cut to 0 (it lies before the start).
inline bool CpuReadingBeforeStart(int32_t startTicks, int32_t nowTicks) {
  return nowTicks < startTicks;
}

// CPU milliseconds for the ticks elapsed since startTicks (nowTicks >=
// startTicks), saturating at INT32_MAX. A tick rate of 0 or less gives 0.
int32_t ElapsedCpuMs(int32_t startTicks, int32_t nowTicks, int64_t ticksPerSecond);

}  // namespace hostlayer

#endif  // HOSTLAYER_CORE_CLOCK_H_
