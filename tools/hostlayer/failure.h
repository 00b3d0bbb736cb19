// A failure of the layer as the program reports it: the error line, or its
// JSON form, naming the file, id or URL behind it and the system's reason as
// the layer's trace channel gave them.
#ifndef HOSTLAYER_TOOLS_FAILURE_H_
#define HOSTLAYER_TOOLS_FAILURE_H_

#include <stdio.h>

#include <string>
#include <vector>

#include "hostlayer.h"
#include "result_names.h"
#include "trace_capture.h"

namespace hostlayer_tool {

struct Failure {
  std::string subject;  // the file, id, directories or URL
  ResultCode code = RC_OK;
  Activity activity = Activity::kOther;
  std::string meaning;  // sharper than the activity's meaning when the trace tells more, or empty
  std::string detail;   // further files and ids ("file d2/A.dat, already registered under ...")
  std::string reason;   // the system's reason, or empty
};

// The failure of one call that returned code: the first trace line of the
// call with that code names the subject, the detail and the reason; the
// lines of the entry points, which only repeat the code, count only when
// nothing else does. subject stays when no line fits.
Failure ExplainFailure(const std::vector<TraceRecord> &records, const std::string &subject,
                       ResultCode code, Activity activity);

// "hostlayer: SUBJECT: RC_NAME (0xVALUE): meaning[; detail][: reason]"
std::string FailureLine(const Failure &failure);

// The JSON object of a failure: subject, name, code (hex text), number,
// meaning, and detail and reason when known.
std::string FailureJson(const Failure &failure);

}  // namespace hostlayer_tool

#endif  // HOSTLAYER_TOOLS_FAILURE_H_
