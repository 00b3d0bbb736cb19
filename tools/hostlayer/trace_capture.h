// The layer's trace channel as the program uses it: the layer writes its
// lines to an anonymous file that the program reads after each call, to name
// the file, id or URL behind a failure and the system's reason. With -v the
// lines are shown on standard error as they come; a HOSTLAYER_TRACE that the
// person set still receives them.
#ifndef HOSTLAYER_TOOLS_TRACE_CAPTURE_H_
#define HOSTLAYER_TOOLS_TRACE_CAPTURE_H_

#include <stdio.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace hostlayer_tool {

// One line of the trace channel, taken apart.
struct TraceRecord {
  std::string function;  // "hostlayer_file_Open"
  std::string code;      // "RC_FILE_OPEN", or "open" for an open line
  std::vector<std::pair<std::string, std::string>> fields;  // in line order, unescaped

  // The value of key, or null.
  const std::string *Find(const std::string &key) const;
};

// Reads one line ("hostlayer trace: FUNCTION CODE key=value..."), without its
// newline. False when the line is not a trace line.
bool ParseTraceLine(const std::string &line, TraceRecord *record);

class TraceCapture {
 public:
  TraceCapture() = default;
  ~TraceCapture();
  TraceCapture(const TraceCapture &) = delete;
  TraceCapture &operator=(const TraceCapture &) = delete;

  // Points the layer's channel at a new anonymous file; verbose also asks for
  // the open lines and shows every line on err. False when no file could be
  // made: the program then runs without the detail.
  bool Begin(bool verbose, FILE *err);

  // The lines written since the last call, shown and passed on as asked.
  std::vector<TraceRecord> TakeNew();

 private:
  int fd_ = -1;
  off_t read_ = 0;
  FILE *show_ = nullptr;    // -v: standard error
  std::string passOn_;      // the person's own HOSTLAYER_TRACE, or empty
};

}  // namespace hostlayer_tool

#endif  // HOSTLAYER_TOOLS_TRACE_CAPTURE_H_
