// The names and plain-words meanings of the layer's result codes, for the
// program's error lines. Names and general meanings come from the header's
// lookup (hostlayer_ResultName, hostlayer_ResultMeaning), which the layer's
// trace lines use too, and the program adds sharper meanings where it knows
// what was being done.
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
  kAudioLikeId,   // the same, for an id that looks like a mistyped audio reference
  kAudio,         // opening an audio reference
  kPath,          // opening a path
  kUrl,           // opening a URL
  kRead,          // reading an open stream
};

// "RC_NOT_FOUND", or "unknown result" for a code not in the header's list.
const char *ResultName(ResultCode code);

// The plain-words meaning of code as a result of activity.
const char *ResultMeaning(ResultCode code, Activity activity);

// The exit status a failure with code gives: kExitFailure when the layer or
// the system failed (memory, descriptors, a cache file that could not be
// completed), else kExitProblems.
int ExitStatusOf(ResultCode code, Activity activity);

// "RC_NOT_FOUND (0x80000014)".
std::string NameAndValue(ResultCode code);

// "RC_NOT_FOUND (0x80000014): no data file is registered under this id".
std::string DescribeResult(ResultCode code, Activity activity);

}  // namespace hostlayer_tool

#endif  // HOSTLAYER_TOOLS_RESULT_NAMES_H_
