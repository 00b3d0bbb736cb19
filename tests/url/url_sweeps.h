// What the URL suites share: draining a reader, and the allocation-failure
// sweeps of a class's creation and of an open, with what every failed step
// must leave behind.
#ifndef HOSTLAYER_TESTS_URL_URL_SWEEPS_H_
#define HOSTLAYER_TESTS_URL_URL_SWEEPS_H_

#include <gtest/gtest.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "hostlayer.h"
#include "support/alloc_control.h"
#include "url/url_class.h"

namespace url_test {

// Every byte left in reader, read chunk bytes at a time.
inline std::string ReadAll(UrlReader *reader, uint32_t chunk = 4096) {
  std::string bytes;
  std::vector<char> buffer(chunk);
  for (uint32_t got; (got = hostlayer_urlstream_Read(buffer.data(), 1, chunk, reader)) > 0;) {
    bytes.append(buffer.data(), got);
  }
  return bytes;
}

struct SweepOutcome {
  long points;                      // the allocations the sweep failed in turn
  std::vector<ResultCode> failures;  // the code of each failed step, in order
  int succeeded;                    // steps that succeeded all the same
};

// A class made with each allocation failed in turn: a failed step gives
// RC_OUT_OF_MEMORY or RC_SYSTEM and leaves the out pointer as it was.
inline SweepOutcome SweepInitialize() {
  UrlStreamClass *const untouched = reinterpret_cast<UrlStreamClass *>(0x5a5a);
  UrlStreamClass *urlClass = untouched;
  ResultCode result = RC_OK;
  SweepOutcome outcome = {0, {}, 0};
  outcome.failures.reserve(1000);  // no block of the test's own within a step
  outcome.points = hostlayer_test::SweepAllocationFailures(
      [&](long) {
        urlClass = untouched;
        result = hostlayer_urlstream_Initialize(nullptr, &urlClass);
      },
      [&](long k) {
        if (result == RC_OK) {
          ++outcome.succeeded;
          hostlayer_urlstream_Uninitialize(urlClass);
          return;
        }
        EXPECT_EQ(urlClass, untouched) << "allocation " << k;
        EXPECT_TRUE(result == RC_OUT_OF_MEMORY || result == RC_SYSTEM) << k << ": " << result;
        outcome.failures.push_back(result);
      });
  return outcome;
}

// url opened on a class made unarmed, each allocation of the open failed in
// turn: a step that succeeds reads body; one that fails gives
// RC_OUT_OF_MEMORY or RC_SYSTEM, leaves the reader as it was and the cache
// empty.
inline SweepOutcome SweepOpen(const std::string &url, const std::string &body) {
  UrlReader *const untouched = reinterpret_cast<UrlReader *>(0x5a5a);
  UrlStreamClass *urlClass = nullptr;
  UrlReader *reader = untouched;
  ResultCode result = RC_OK;
  SweepOutcome outcome = {0, {}, 0};
  outcome.failures.reserve(1000);
  outcome.points = hostlayer_test::SweepAllocationFailures(
      [&](long k) {
        hostlayer_test::DisarmAllocationFailure();
        ASSERT_EQ(hostlayer_urlstream_Initialize(nullptr, &urlClass), RC_OK);
        reader = untouched;
        hostlayer_test::ArmAllocationFailure(k);
        result = hostlayer_urlstream_Open(urlClass, url.c_str(), &reader);
      },
      [&](long k) {
        if (result == RC_OK) {
          ++outcome.succeeded;
          EXPECT_EQ(ReadAll(reader), body) << "allocation " << k;
          hostlayer_urlstream_Close(reader);
        } else {
          outcome.failures.push_back(result);
          EXPECT_TRUE(result == RC_OUT_OF_MEMORY || result == RC_SYSTEM) << k << ": " << result;
          EXPECT_EQ(reader, untouched) << "allocation " << k;
          EXPECT_EQ(urlClass->cache->nodeCount, 0) << "allocation " << k;
          EXPECT_EQ(urlClass->cache->head, nullptr) << "allocation " << k;
        }
        hostlayer_urlstream_Uninitialize(urlClass);
      });
  return outcome;
}

}  // namespace url_test

#endif  // HOSTLAYER_TESTS_URL_URL_SWEEPS_H_
