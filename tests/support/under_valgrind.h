// Whether the test runs under valgrind, whose emulation of some calls a
// test of real faults cannot tell from the kernel's.
#ifndef HOSTLAYER_TESTS_SUPPORT_UNDER_VALGRIND_H_
#define HOSTLAYER_TESTS_SUPPORT_UNDER_VALGRIND_H_

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

namespace hostlayer_test {

inline bool UnderValgrind() {
#if defined(RUNNING_ON_VALGRIND)
  return RUNNING_ON_VALGRIND != 0;
#else
  return false;
#endif
}

}  // namespace hostlayer_test

#endif  // HOSTLAYER_TESTS_SUPPORT_UNDER_VALGRIND_H_
