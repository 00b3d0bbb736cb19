// The lasting allocations a process makes once: the first libcurl transfer
// loads time-zone data that stays allocated, a first thread keeps its TLS
// block, and the test framework keeps the storage of its first SCOPED_TRACE.
// Tests that count live blocks call this before their first leak window.
#ifndef HOSTLAYER_TESTS_SUPPORT_WARM_UP_H_
#define HOSTLAYER_TESTS_SUPPORT_WARM_UP_H_

namespace hostlayer_test {

// One thread, one trace and one loopback transfer through a URL stream class.
void WarmUpProcess();

}  // namespace hostlayer_test

#endif  // HOSTLAYER_TESTS_SUPPORT_WARM_UP_H_
