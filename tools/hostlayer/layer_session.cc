// Starting and releasing the layer for one run of the program.
#include "layer_session.h"

#include <dirent.h>
#include <errno.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/trace_format.h"
#include "quote.h"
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

// The warnings for the directories that the layer would pass over without a
// word, one a line, asked before the start-up decides on the cache files.
// Tuning directories are not walked into, so opening each is the whole
// question; data directories are asked so only when no trace is captured to
// name the subdirectories too.
std::string Unopenable(const std::vector<std::string> &dirs, const char *what, size_t *count) {
  std::string warnings;
  for (const std::string &dir : dirs) {
    DIR *opened = opendir(dir.c_str());
    if (opened != nullptr) {
      closedir(opened);
      continue;
    }
    ++*count;
    warnings += "hostlayer: warning: " + QuotedName(dir) + ": the " + what + " directory cannot " +
                "be opened (" + strerror(errno) + "); nothing is registered from it\n";
  }
  return warnings;
}

// The directories the scan could not open, as its trace lines name them, each
// with a warning on err.
size_t WarnUnopened(const std::vector<TraceRecord> &records, const Options &options, FILE *err) {
  size_t count = 0;
  for (const TraceRecord &record : records) {
    const std::string *dir = record.Find(hostlayer::trace_key::kDir);
    if (record.function != "hostlayer_FindFiles" || record.code != "RC_NOT_FOUND" ||
        dir == nullptr) {
      continue;
    }
    ++count;
    const std::string *reason = record.Find(hostlayer::trace_key::kReason);
    bool top = std::find(options.dataDirs.begin(), options.dataDirs.end(), *dir) !=
               options.dataDirs.end();
    fprintf(err, "hostlayer: warning: %s: the %s cannot be opened (%s); nothing %s\n",
            QuotedName(*dir).c_str(), top ? "data directory" : "subdirectory",
            reason != nullptr ? reason->c_str() : "no reason given",
            top ? "is registered from it" : "under it is registered");
  }
  return count;
}

int Report(const Failure &failure, const Options &options, FILE *out, FILE *err) {
  fflush(out);
  fprintf(err, "%s\n", FailureLine(failure).c_str());
  if (options.json) fprintf(out, "{\n  \"error\": %s\n}\n", FailureJson(failure).c_str());
  return ExitStatusOf(failure.code, failure.activity);
}

}  // namespace

LayerSession::LayerSession() { memset(&set_, 0, sizeof set_); }

LayerSession::~LayerSession() { Release(); }

Failure LayerSession::Explain(const std::string &subject, ResultCode code, Activity activity) {
  return ExplainFailure(trace_.TakeNew(), subject, code, activity);
}

int LayerSession::Start(const Options &options, FILE *out, FILE *err) {
  const bool traced = trace_.Begin(options.verbose, err);
  size_t unopened = 0;
  std::string warnings = traced ? "" : Unopenable(options.dataDirs, "data", &unopened);
  warnings += Unopenable(options.tuningDirs, "tuning", &unopened);
  Stopwatch stopwatch;
  // A scan writes the cache files only once it is known that every directory
  // could be opened: a mistyped directory must not empty good cache files.
  const bool writeAfterScan = !options.dataDirs.empty() && options.listFile.has_value();
  int status = StartUp(options, writeAfterScan, out, err);
  if (status != kExitOk) return status;
  started_ = true;
  unopened += WarnUnopened(trace_.TakeNew(), options, err);
  fputs(warnings.c_str(), err);
  if (writeAfterScan) {
    status = StoreCacheFiles(options, unopened, out, err);
    if (status != kExitOk) {
      Release();
      return status;
    }
  }
  status = AddTuning(options, out, err);
  if (status != kExitOk) return status;
  RelativeTime elapsed = stopwatch.Elapsed();
  wallMs_ = elapsed.wallMs;
  cpuMs_ = static_cast<int64_t>(elapsed.userMs) + elapsed.systemMs;
  return kExitOk;
}

int LayerSession::StartUp(const Options &options, bool deferCacheFiles, FILE *out, FILE *err) {
  std::vector<const char *> dataDirs;
  for (const std::string &dir : options.dataDirs) dataDirs.push_back(dir.c_str());
  InstallInfo info;
  memset(&info, 0, sizeof info);
  info.fmtVersion = HOSTLAYER_FORMAT_VERSION;
  info.pathCount = static_cast<uint16_t>(dataDirs.size());
  info.paths = dataDirs.empty() ? nullptr : dataDirs.data();
  if (!deferCacheFiles) {
    info.listFilePath = options.listFile ? options.listFile->c_str() : nullptr;
    info.headerFilePath = options.headerFile ? options.headerFile->c_str() : nullptr;
  }
  info.flags = options.checkDuplicates ? INSTALL_FLAG_CHECK_DUPLICATES : 0u;

  memset(&set_, 0, sizeof set_);
  ResultCode rc = hostlayer_GetInterfaces(&set_, &info);
  if (rc == RC_OK) return kExitOk;
  int status;
  if (!dataDirs.empty()) {
    status = Report(Explain(Joined(options.dataDirs), rc, Activity::kScanStartUp), options, out, err);
  } else if (options.listFile) {
    status = Report(Explain(*options.listFile, rc, Activity::kCacheStartUp), options, out, err);
  } else {
    status = Report(Explain("start-up", rc, Activity::kOther), options, out, err);
  }
  memset(&set_, 0, sizeof set_);
  return status;
}

int LayerSession::StoreCacheFiles(const Options &options, size_t unopened, FILE *out, FILE *err) {
  if (unopened > 0 && !options.allowMissing) {
    fflush(out);
    fprintf(err, "hostlayer: %zu %s could not be opened, so the cache files are left as they "
            "were (--allow-missing writes them all the same)\n", unopened,
            unopened == 1 ? "directory" : "directories");
    if (options.json) {
      fprintf(out, "{\n  \"error\": {\"subject\": \"cache files\", \"unopened\": %zu}\n}\n",
              unopened);
    }
    return kExitProblems;
  }
  DataClass *data = set_.dataHandle;
  ResultCode rc = hostlayer_data_StoreDataFiles(data->brokerHeader, data->fileList, data, data->heap,
                                                options.headerFile->c_str(),
                                                options.listFile->c_str());
  if (rc == RC_OK) return kExitOk;
  return Report(Explain(Joined(options.dataDirs), rc, Activity::kScanStartUp), options, out, err);
}

int LayerSession::AddTuning(const Options &options, FILE *out, FILE *err) {
  // One directory a call, so that a failure names its directory.
  for (const std::string &dir : options.tuningDirs) {
    const char *path = dir.c_str();
    TuningInfo tuning = {0, 1, &path};
    ResultCode rc = hostlayer_data_AddTuningData(set_.dataHandle, &tuning);
    if (rc != RC_OK) {
      int status = Report(Explain(dir, rc, Activity::kTuning), options, out, err);
      Release();
      return status;
    }
    trace_.TakeNew();
  }
  return kExitOk;
}

void LayerSession::Release() {
  if (!started_) return;
  hostlayer_ReleaseInterfaces(&set_);
  trace_.TakeNew();
  memset(&set_, 0, sizeof set_);
  started_ = false;
}

}  // namespace hostlayer_tool
