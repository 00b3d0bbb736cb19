// The one reading of the monotonic clock the layer's own waits and timeouts
// go by (never the wall clock, which may be set back).
#ifndef HOSTLAYER_CORE_MONOTONIC_CLOCK_H_
#define HOSTLAYER_CORE_MONOTONIC_CLOCK_H_

#include <stdint.h>

namespace hostlayer {

// Nanoseconds since an arbitrary fixed moment of this boot.
int64_t MonotonicNs();

}  // namespace hostlayer

#endif  // HOSTLAYER_CORE_MONOTONIC_CLOCK_H_
