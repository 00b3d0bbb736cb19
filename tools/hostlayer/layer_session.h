// The layer as the program runs it: started through hostlayer_GetInterfaces
// from the command line's start-up options, with the tuning directories added
// afterwards, and released when the session ends.
#ifndef HOSTLAYER_TOOLS_LAYER_SESSION_H_
#define HOSTLAYER_TOOLS_LAYER_SESSION_H_

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "failure.h"
#include "hostlayer.h"
#include "options.h"
#include "trace_capture.h"

namespace hostlayer_tool {

class LayerSession {
 public:
  LayerSession();
  ~LayerSession();
  LayerSession(const LayerSession &) = delete;
  LayerSession &operator=(const LayerSession &) = delete;

  // Starts the layer and adds the tuning directories, with the trace
  // channel captured. A data or tuning directory that cannot be opened is a
  // warning on err. On a failure writes the error line to err (and with
  // --json the error object to out), leaves nothing started and returns
  // false.
  bool Start(const Options &options, FILE *out, FILE *err);

  // The failure of the latest call into the layer that returned code, with
  // the trace lines written since the previous one.
  Failure Explain(const std::string &subject, ResultCode code, Activity activity);

  // Shows (with -v) and passes on the trace lines of the calls since the last
  // look.
  void FlushTrace() { trace_.TakeNew(); }

  // Releases the layer; every stream must have been closed. Harmless twice.
  void Release();

  const InterfaceSet &set() const { return set_; }
  DataClass *data() const { return set_.dataHandle; }

  // Milliseconds that the start-up and the tuning took, read through the
  // clock table.
  int32_t wallMs() const { return wallMs_; }
  int64_t cpuMs() const { return cpuMs_; }

 private:
  InterfaceSet set_;
  TraceCapture trace_;
  bool started_ = false;
  int32_t wallMs_ = 0;
  int64_t cpuMs_ = 0;
};

}  // namespace hostlayer_tool

#endif  // HOSTLAYER_TOOLS_LAYER_SESSION_H_
