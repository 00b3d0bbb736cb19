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
  // channel captured. A directory that cannot be opened (a data or tuning
  // directory, or a subdirectory the scan met) is a warning on err; when the
  // scan was to write cache files, they are then left alone and the start
  // fails, unless --allow-missing. On a failure writes the error line to err
  // (and with --json the error object to out), leaves nothing started and
  // returns the exit status; kExitOk when started.
  int Start(const Options &options, FILE *out, FILE *err);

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
  // The start-up itself, the cache files left to the caller when
  // deferCacheFiles.
  int StartUp(const Options &options, bool deferCacheFiles, FILE *out, FILE *err);
  // Writes the cache files of a scan unless directories went unopened.
  int StoreCacheFiles(const Options &options, size_t unopened, FILE *out, FILE *err);
  int AddTuning(const Options &options, FILE *out, FILE *err);

  InterfaceSet set_;
  TraceCapture trace_;
  bool started_ = false;
  int32_t wallMs_ = 0;
  int64_t cpuMs_ = 0;
};

}  // namespace hostlayer_tool

#endif  // HOSTLAYER_TOOLS_LAYER_SESSION_H_
