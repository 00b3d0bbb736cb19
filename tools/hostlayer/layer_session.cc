// Starting and releasing the layer for one run of the program.
#include "layer_session.h"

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

}  // namespace

LayerSession::LayerSession() { memset(&set_, 0, sizeof set_); }

LayerSession::~LayerSession() { Release(); }

bool LayerSession::Start(const Options &options, FILE *err) {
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
      PrintFailure(err, Joined(options.dataDirs), rc, Activity::kScanStartUp);
    } else if (options.listFile) {
      PrintFailure(err, *options.listFile, rc, Activity::kCacheStartUp);
    } else {
      PrintFailure(err, "start-up", rc, Activity::kOther);
    }
    memset(&set_, 0, sizeof set_);
    return false;
  }
  started_ = true;

  // One directory a call, so that a failure names its directory.
  for (const std::string &dir : options.tuningDirs) {
    const char *path = dir.c_str();
    TuningInfo tuning = {0, 1, &path};
    rc = hostlayer_data_AddTuningData(set_.dataHandle, &tuning);
    if (rc != RC_OK) {
      PrintFailure(err, dir, rc, Activity::kTuning);
      Release();
      return false;
    }
  }

  RelativeTime elapsed = stopwatch.Elapsed();
  wallMs_ = elapsed.wallMs;
  cpuMs_ = static_cast<int64_t>(elapsed.userMs) + elapsed.systemMs;
  return true;
}

void LayerSession::Release() {
  if (!started_) return;
  hostlayer_ReleaseInterfaces(&set_);
  memset(&set_, 0, sizeof set_);
  started_ = false;
}

}  // namespace hostlayer_tool
