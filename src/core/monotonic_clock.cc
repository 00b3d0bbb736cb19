/*
 * Folds the monotonic clock's seconds and nanoseconds into one signed 64-bit count.
 */
#include "core/monotonic_clock.h"

#include <time.h>

namespace hostlayer {

int64_t MonotonicNs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace hostlayer
