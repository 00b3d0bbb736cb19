// The names and plain-words meanings of the layer's result codes, for the
// program's error lines. The layer keeps no message text; the names and the
// general meanings come from the header's list of codes, and the program adds
// sharper meanings where it knows what was being done.
#ifndef HOSTLAYER_TOOLS_RESULT_NAMES_H_
#define HOSTLAYER_TOOLS_RESULT_NAMES_H_

#include <stdio.h>

#include <string>

#include "hostlayer.h"

namespace hostlayer_tool {

// What the program was doing when a code came back.
enum class Activity {
  kOther,
  kScanStartUp,   // start-up that scans the data directories
  kCacheStartUp,  // start-up that reads the cache files
  kTuning,        // adding a tuning directory
  kBrokerId,      // looking up or opening a broker id
  kAudio,         // opening an audio reference
  kPath,          // opening a path
  kUrl,           // opening a URL
  kRead,          // reading an open stream
};

struct ResultName {
  const char *name;     // "RC_NOT_FOUND"
  ResultCode value;
  const char *meaning;  // the general meaning
};

// The entry of code in the header's list, or null for a code not in it.
const ResultName *FindResultName(ResultCode code);

// The plain-words meaning of code as a result of activity.
const char *ResultMeaning(ResultCode code, Activity activity);

// "RC_NOT_FOUND (0x80000014)".
std::string NameAndValue(ResultCode code);

// "RC_NOT_FOUND (0x80000014): no data file is registered under this id".
std::string DescribeResult(ResultCode code, Activity activity);

}  // namespace hostlayer_tool

#endif  // HOSTLAYER_TOOLS_RESULT_NAMES_H_
