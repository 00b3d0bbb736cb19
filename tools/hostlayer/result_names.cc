// The header's names and meanings of the result codes, and the program's
// own meanings for the codes that an activity makes specific.
#include "result_names.h"

#include <stdio.h>

#include "options.h"
#include "stream/name_kind.h"

namespace hostlayer_tool {
namespace {

// The audio meaning below names the layer's limit.
static_assert(hostlayer::kAudioPrefixMax == 31, "the RC_INVALID_ARG meaning of audio names 31");

// One row of the table that ResultMeaning searches: its text replaces the header's general meaning
// when both activity and code match.
struct SpecificMeaning {
  Activity activity;
  ResultCode code;
  const char *meaning;
};

// Each pair of activity and code stands here once, so the order of rows does not matter.
// kAudioLikeId has a row for RC_NOT_FOUND alone; its other codes get the general meaning, not the
// kBrokerId one.
const SpecificMeaning kSpecificMeanings[] = {
    {Activity::kScanStartUp, RC_ID_CONFLICT,
     "two data files under the data directories have the same broker id"},
    {Activity::kScanStartUp, RC_FILE_OPEN,
     "a header file could not be opened, or a cache file could not be created"},
    {Activity::kScanStartUp, RC_READ, "a header file could not be read whole"},
    {Activity::kScanStartUp, RC_WRITE, "a cache file could not be written"},
    {Activity::kScanStartUp, RC_FILE_CLOSE, "a cache file could not be completed"},
    {Activity::kCacheStartUp, RC_FILE_OPEN, "a cache file could not be opened"},
    {Activity::kCacheStartUp, RC_READ,
     "a cache file could not be read whole, or the list file holds a malformed line"},
    {Activity::kTuning, RC_ID_CONFLICT,
     "a data file here has a broker id that is registered under another path"},
    {Activity::kBrokerId, RC_NOT_FOUND, "no data file is registered under this id"},
    {Activity::kAudioLikeId, RC_NOT_FOUND,
     "no data file is registered under this id; a name without \".\" is taken for a broker id: "
     "an audio reference needs a \".\" in its source (disk:audio/name.wav)"},
    {Activity::kBrokerId, RC_FILE_OPEN, "the file registered under this id could not be opened"},
    {Activity::kAudio, RC_INVALID_ARG, "more than 31 bytes stand before the first \":\""},
    {Activity::kAudio, RC_FILE_OPEN, "the audio source file could not be opened"},
    {Activity::kAudio, RC_FAILED,
     "copying the audio source to the file .daf in the working directory failed"},
    {Activity::kAudio, RC_OUT_OF_MEMORY, "no memory for a copy of the whole audio source"},
    {Activity::kPath, RC_FILE_OPEN, "the file could not be opened"},
    {Activity::kUrl, RC_READ, "the server answered with an error status (400 or above)"},
    {Activity::kUrl, RC_SYSTEM, "the transfer failed"},
    {Activity::kUrl, RC_OUT_OF_MEMORY, "the transfer delivered no data, or memory ran out"},
    {Activity::kUrl, RC_NULL_HANDLE, "the layer has no URL stream class"},
    {Activity::kRead, RC_READ, "reading the data failed"},
    {Activity::kRead, RC_SYSTEM, "the URL stream holds no content"},
};

}  // namespace

// The fallback keeps the result from being null, which NameAndValue relies on when it builds a
// std::string from it.
const char *ResultName(ResultCode code) {
  const char *name = hostlayer_ResultName(code);
  return name != nullptr ? name : "unknown result";
}

const char *ResultMeaning(ResultCode code, Activity activity) {
  for (const SpecificMeaning &entry : kSpecificMeanings) {
    if (entry.activity == activity && entry.code == code) return entry.meaning;
  }
  // Reached when no row matches, such as RC_NOT_FOUND under kPath, and for every code under
  // kOther.
  const char *meaning = hostlayer_ResultMeaning(code);
  return meaning != nullptr ? meaning : "a result code this program does not know";
}

// Meant for failures: no case stands for success, so a success code would not yield kExitOk.
int ExitStatusOf(ResultCode code, Activity activity) {
  switch (code) {
    case RC_OUT_OF_MEMORY:
    case RC_SYSTEM:
      // A transfer that fails or delivers nothing is the URL's problem.
      return activity == Activity::kUrl ? kExitProblems : kExitFailure;
    // For these codes the activity makes no difference: RC_NULL_HANDLE from a URL open gives 3,
    // while RC_SYSTEM from the same open gives 1.
    case RC_FILE_CLOSE:
    case RC_FAILED:
    case RC_URL_INIT:
    case RC_NULL_HANDLE:
    case RC_INVALID_HANDLE:
    case RC_VERSION:
      return kExitFailure;
    // Codes without a case, unknown ones included, count as a problem with the data or name;
    // RC_READ and RC_FILE_OPEN end here whatever the activity.
    default:
      return kExitProblems;
  }
}

std::string NameAndValue(ResultCode code) {
  // Holds "0x", eight digits and the ending NUL, 11 bytes in all. The cast gives %X the unsigned
  // argument it expects.
  char value[16];
  snprintf(value, sizeof value, "0x%08X", static_cast<unsigned>(code));
  return std::string(ResultName(code)) + " (" + value + ")";
}

// Only the text after the colon depends on the activity: RC_READ reads "reading the data failed"
// under kRead, but speaks of the server's error status under kUrl.
std::string DescribeResult(ResultCode code, Activity activity) {
  return NameAndValue(code) + ": " + ResultMeaning(code, activity);
}

}  // namespace hostlayer_tool
