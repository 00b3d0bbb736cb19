// Starting and releasing the layer for one run of the program.
#include "layer_session.h"

#include <dirent.h>
#include <errno.h>
#include <string.h>

#include <string>
#include <vector>

#include "result_names.h"

namespace hostlayer_tool {
namespace {

// The layer's own clock starts after the data service has scanned, so the
// start-up is timed with a second clock made by the same exported
// constructor before the start-up, and read through its IClock table.
class Stopwatch {
 public:
  Stopwatch() {
    memset(&set_, 0, sizeof set_);
    InstallInfo unused;
    memset(&unused, 0, sizeof unused);
    hostlayer_heap_GetInterface(&set_, &unused);
    running_ = hostlayer_clock_GetInterface(&set_, &unused) == RC_OK;
  }
  ~Stopwatch() {
    if (running_) hostlayer_clock_ReleaseInterface(set_.clockHandle);
  }
  Stopwatch(const Stopwatch &) = delete;
  Stopwatch &operator=(const Stopwatch &) = delete;

  // Zero when the clock could not be made or read.
  RelativeTime Elapsed() const {
    RelativeTime elapsed = {0, 0, 0};
    if (running_) set_.clockInterface->GetRelativeTime(set_.clockHandle, &elapsed);
    return elapsed;
  }

 private:
  InterfaceSet set_;
  bool running_ = false;
};

std::string Joined(const std::vector<std::string> &words) {
  std::string text;
  for (const std::string &word : words) {
    if (!text.empty()) text += ", ";
    text += word;
  }
  return text;
}

// A directory that the layer would pass over without a word.
void WarnUnopenable(const std::vector<std::string> &dirs, const char *what, FILE *err) {
  for (const std::string &dir : dirs) {
    DIR *opened = opendir(dir.c_str());
    if (opened != nullptr) {
      closedir(opened);
      continue;
    }
    fprintf(err, "hostlayer: warning: %s: the %s directory cannot be opened (%s); nothing is "
            "registered from it\n", dir.c_str(), what, strerror(errno));
  }
}

void Report(const Failure &failure, const Options &options, FILE *out, FILE *err) {
  fflush(out);
  fprintf(err, "%s\n", FailureLine(failure).c_str());
  if (options.json) fprintf(out, "{\n  \"error\": %s\n}\n", FailureJson(failure).c_str());
}

}  // namespace

LayerSession::LayerSession() { memset(&set_, 0, sizeof set_); }

LayerSession::~LayerSession() { Release(); }

Failure LayerSession::Explain(const std::string &subject, ResultCode code, Activity activity) {
  return ExplainFailure(trace_.TakeNew(), subject, code, activity);
}

bool LayerSession::Start(const Options &options, FILE *out, FILE *err) {
  trace_.Begin(options.verbose, err);
  WarnUnopenable(options.dataDirs, "data", err);
  WarnUnopenable(options.tuningDirs, "tuning", err);
  Stopwatch stopwatch;

  std::vector<const char *> dataDirs;
  for (const std::string &dir : options.dataDirs) dataDirs.push_back(dir.c_str());
  InstallInfo info;
  memset(&info, 0, sizeof info);
  info.fmtVersion = HOSTLAYER_FORMAT_VERSION;
  info.pathCount = static_cast<uint16_t>(dataDirs.size());
  info.paths = dataDirs.empty() ? nullptr : dataDirs.data();
  info.listFilePath = options.listFile ? options.listFile->c_str() : nullptr;
  info.headerFilePath = options.headerFile ? options.headerFile->c_str() : nullptr;
  info.flags = options.checkDuplicates ? INSTALL_FLAG_CHECK_DUPLICATES : 0u;

  memset(&set_, 0, sizeof set_);
  ResultCode rc = hostlayer_GetInterfaces(&set_, &info);
  if (rc != RC_OK) {
    if (!dataDirs.empty()) {
      Report(Explain(Joined(options.dataDirs), rc, Activity::kScanStartUp), options, out, err);
    } else if (options.listFile) {
      Report(Explain(*options.listFile, rc, Activity::kCacheStartUp), options, out, err);
    } else {
      Report(Explain("start-up", rc, Activity::kOther), options, out, err);
    }
    memset(&set_, 0, sizeof set_);
    return false;
  }
  trace_.TakeNew();  // what the start-up absorbed is shown, not reported
  started_ = true;

  // One directory a call, so that a failure names its directory.
  for (const std::string &dir : options.tuningDirs) {
    const char *path = dir.c_str();
    TuningInfo tuning = {0, 1, &path};
    rc = hostlayer_data_AddTuningData(set_.dataHandle, &tuning);
    if (rc != RC_OK) {
      Report(Explain(dir, rc, Activity::kTuning), options, out, err);
      Release();
      return false;
    }
    trace_.TakeNew();
  }

  RelativeTime elapsed = stopwatch.Elapsed();
  wallMs_ = elapsed.wallMs;
  cpuMs_ = static_cast<int64_t>(elapsed.userMs) + elapsed.systemMs;
  return true;
}

void LayerSession::Release() {
  if (!started_) return;
  hostlayer_ReleaseInterfaces(&set_);
  trace_.TakeNew();
  memset(&set_, 0, sizeof set_);
  started_ = false;
}

}  // namespace hostlayer_tool
