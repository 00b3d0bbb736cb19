// The walk of check, mirroring the scan: data directories with their
// subdirectories and header files, then the files directly inside each
// tuning directory, then the cache files against what the walk found.
#include "check.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <utility>

#include "data/list_line.h"
#include "hostlayer.h"
#include "json.h"
#include "result_names.h"
#include "trace_capture.h"
#include "url_settings_check.h"

namespace hostlayer_tool {
namespace {

using FileId = std::pair<dev_t, ino_t>;

bool Identify(const std::string &path, FileId *id) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return false;
  *id = {info.st_dev, info.st_ino};
  return true;
}

const char *SpecialKind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return nullptr;
}

std::string CodeText(ResultCode code) {
  const ResultName *known = FindResultName(code);
  return known != nullptr ? known->name : "an unknown result";
}

class Checker {
 public:
  Checker(const Options &options, DataClass *data, void *heap, std::vector<Problem> *problems)
      : options_(options), data_(data), heap_(heap), problems_(problems) {
    haveHeaderCache_ = options.headerFile && Identify(*options.headerFile, &headerCache_);
    haveListCache_ = options.listFile && Identify(*options.listFile, &listCache_);
  }

  void Run() {
    for (const std::string &dir : options_.dataDirs) CheckRoot(dir, true);
    for (const std::string &dir : options_.tuningDirs) CheckRoot(dir, false);
    CheckListCache();
    CheckHeaderCache();
  }

 private:
  void Report(const char *kind, const std::string &path, const std::string &detail) {
    problems_->push_back({kind, path, detail});
  }

  // A data directory (recursive, with header files) or a tuning directory.
  void CheckRoot(const std::string &dir, bool isData) {
    const char *what = isData ? "data" : "tuning";
    struct stat info;
    if (stat(dir.c_str(), &info) != 0) {
      Report("missing-directory", dir,
             std::string("the ") + what + " directory cannot be reached (" + strerror(errno) +
                 "); the layer registers nothing from it and reports no failure: create it or "
                 "correct --" + what);
      return;
    }
    if (!S_ISDIR(info.st_mode)) {
      Report("not-a-directory", dir,
             std::string("the ") + what + " directory is not a directory; the layer registers "
             "nothing from it: name the directory that holds the data files");
      return;
    }
    std::vector<FileId> walkPath;
    WalkDirectory(dir, isData, &walkPath);
  }

  void WalkDirectory(const std::string &dir, bool isData, std::vector<FileId> *walkPath) {
    FileId self;
    if (Identify(dir, &self)) walkPath->push_back(self);
    char *name = nullptr;
    EntryKind kind = ENTRY_OTHER;
    FindHandle *handle = nullptr;
    errno = 0;
    ResultCode rc = hostlayer_find_Open(data_, heap_, dir.c_str(), &name, &kind, &handle);
    if (rc != RC_OK) {
      int error = errno;
      // RC_NOT_FOUND also stands for an empty directory.
      if (rc != RC_NOT_FOUND || error != 0) {
        Report("unreadable-directory", dir,
               std::string("the directory cannot be read (") +
                   (error != 0 ? strerror(error) : CodeText(rc).c_str()) +
                   "); the scan passes over it and every file under it: make it readable and "
                   "searchable by the engine's user");
      }
    } else {
      for (;;) {
        CheckEntry(dir, name, kind, isData, walkPath);
        hostlayer_heap_Free(heap_, name);
        name = nullptr;
        if (hostlayer_find_Next(handle, &name, &kind) != RC_OK) break;
      }
      hostlayer_find_Close(handle);
    }
    if (!walkPath->empty() && walkPath->back() == self) walkPath->pop_back();
  }

  void CheckEntry(const std::string &dir, const char *name, EntryKind kind, bool isData,
                  std::vector<FileId> *walkPath) {
    char *joined = hostlayer_CombinePath(heap_, dir.c_str(), name);
    if (joined == nullptr) return;
    const std::string path = joined;
    hostlayer_heap_Free(heap_, joined);

    struct stat link;
    if (lstat(path.c_str(), &link) != 0) return;
    struct stat info;
    bool reached = stat(path.c_str(), &info) == 0;
    if (S_ISLNK(link.st_mode) && !reached && errno == ELOOP) {
      Report("link-loop", path,
             "a loop of symbolic links (" + std::string(strerror(ELOOP)) +
                 "); the scan passes over it: remove the link or point it at a file");
      return;
    }
    if (reached) {
      const char *special = SpecialKind(info.st_mode);
      if (special != nullptr) {
        Report("special-file", path,
               std::string(special) + " in a data tree; opening it as a header or data file "
               "blocks or reads no file: move it out of the data directories");
        return;
      }
    }
    switch (kind) {
      case ENTRY_DIRECTORY: {
        if (!isData) return;  // tuning directories are not walked into
        FileId id = {info.st_dev, info.st_ino};
        for (const FileId &above : *walkPath) {
          if (above == id) {
            Report("link-loop", path,
                   "leads back to a directory the walk is inside; the scan walks it once: "
                   "remove the link");
            return;
          }
        }
        WalkDirectory(path, isData, walkPath);
        return;
      }
      case ENTRY_HEADER:
        if (isData) CheckHeaderFile(path, info, reached);
        return;
      case ENTRY_DATA:
        CheckDataFile(path, name, info, reached, isData);
        return;
      default:
        return;
    }
  }

  void CheckHeaderFile(const std::string &path, const struct stat &info, bool reached) {
    if (reached && haveHeaderCache_ && FileId{info.st_dev, info.st_ino} == headerCache_) {
      headerCacheInData_ = true;
      Report("header-cache-in-data", path,
             "the header cache file (--header) is inside a data directory: every scan reads it "
             "back as a header file, so the header text grows by a copy of itself at each "
             "start-up: keep the cache files outside the data directories");
      return;
    }
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      headerTextKnown_ = false;
      Report("unreadable-header", path,
             std::string("the header file cannot be opened (") + strerror(errno) +
                 "); a start-up by scan fails with RC_FILE_OPEN: make it readable by the "
                 "engine's user or remove it");
      return;
    }
    char buffer[4096];
    for (;;) {
      ssize_t got = read(fd, buffer, sizeof buffer);
      if (got < 0) {
        headerTextKnown_ = false;
        Report("unreadable-header", path,
               std::string("the header file cannot be read (") + strerror(errno) +
                   "); a start-up by scan fails with RC_READ: replace the file");
        break;
      }
      if (got == 0) break;
      headerText_.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
  }

  void CheckDataFile(const std::string &path, const char *name, const struct stat &info,
                     bool reached, bool isData) {
    if (reached && haveListCache_ && FileId{info.st_dev, info.st_ino} == listCache_) {
      Report("list-cache-in-data", path,
             "the list cache file (--list) is inside a data directory and is registered as a "
             "data file: keep the cache files outside the data directories");
    }
    // The id exactly as the scan makes it.
    char *id = hostlayer_CopyToChar(heap_, name);
    if (id == nullptr) return;
    hostlayer_data_BuildBrokerIdFromFilename(id, id);
    const std::string idText = id;
    if (isData) {
      hostlayer::ListLineFault fault = hostlayer::CheckListLine(id, path.c_str(), firstData_);
      firstData_ = false;
      if (fault != hostlayer::ListLineFault::kNone) {
        Report("uncacheable-name", path,
               std::string(hostlayer::ListLineFaultText(fault)) +
                   ", so the list cache file cannot carry it; a start-up that writes the cache "
                   "files fails with RC_WRITE: rename the file");
      }
    }
    auto *pathCopy = static_cast<char *>(
        hostlayer_heap_Malloc(heap_, static_cast<uint32_t>(path.size() + 1)));
    if (pathCopy == nullptr) {
      hostlayer_heap_Free(heap_, id);
      return;
    }
    memcpy(pathCopy, path.c_str(), path.size() + 1);
    // The registry is kept with duplicate checking on, so that it holds the
    // first registration of each id: the one a lookup finds.
    ResultCode rc = hostlayer_AddFileToFileList(data_, pathCopy, id, &data_->fileList);
    if (rc == ADD_ALREADY_PRESENT) {
      hostlayer_heap_Free(heap_, id);
      hostlayer_heap_Free(heap_, pathCopy);
      return;
    }
    if (rc == RC_ID_CONFLICT) {
      char *first = nullptr;
      hostlayer_data_GetFullPathName(idText.c_str(), &first, data_);
      Report("duplicate-id", path,
             "the broker id \"" + idText + "\" is also registered for " +
                 (first != nullptr ? first : "another file") +
                 ", which a lookup finds; with --check-duplicates the start-up fails with "
                 "RC_ID_CONFLICT: rename one of the files");
      hostlayer_data_FreeFullPathName(first, data_);
      return;
    }
    if (rc == RC_OK && isData) scanned_.insert(path);
  }

  void CheckListCache() {
    if (!options_.listFile) return;
    const std::string &list = *options_.listFile;
    if (access(list.c_str(), F_OK) != 0 && !options_.dataDirs.empty()) return;  // a scan makes it
    FileEntry *chain = nullptr;
    errno = 0;
    ResultCode rc = hostlayer_ParseListFile(data_, heap_, list.c_str(), &chain);
    if (rc != RC_OK) {
      int error = rc == RC_FILE_OPEN ? errno : 0;
      Report("unreadable-cache", list,
             "the list cache file cannot be read (" + CodeText(rc) +
                 (error != 0 ? std::string(", ") + strerror(error) : std::string()) +
                 "); a start-up from the cache files fails: run a start-up by scan (--data) to "
                 "write it again");
      hostlayer_FreeFiles(heap_, nullptr, chain);
      return;
    }
    std::set<std::string> cached;
    for (const FileEntry *entry = chain; entry != nullptr; entry = entry->next) {
      cached.insert(entry->fullPath);
      struct stat info;
      if (stat(entry->fullPath, &info) != 0) {
        Report("stale-entry", entry->fullPath,
               std::string("the list cache file registers it under the id \"") + entry->brokerId +
                   "\", but it cannot be reached (" + strerror(errno) +
                   "): run a start-up by scan (--data) to write the cache files again");
      }
    }
    hostlayer_FreeFiles(heap_, nullptr, chain);
    if (options_.dataDirs.empty()) return;
    for (const std::string &path : scanned_) {
      if (cached.count(path) == 0) {
        Report("uncached-file", path,
               "the data file is in a data directory but not in the list cache file, so a "
               "start-up from the cache files does not know it: run a start-up by scan (--data) "
               "to write the cache files again");
      }
    }
  }

  void CheckHeaderCache() {
    if (!options_.headerFile || options_.dataDirs.empty() || headerCacheInData_ ||
        !headerTextKnown_ || access(options_.headerFile->c_str(), F_OK) != 0) {
      return;
    }
    char *text = nullptr;
    const char *path = options_.headerFile->c_str();
    ResultCode rc = hostlayer_GetBinaryBrokerFile(data_, heap_, path, &text);
    if (rc != RC_OK) {
      Report("unreadable-cache", *options_.headerFile,
             "the header cache file cannot be read (" + CodeText(rc) +
                 "); a start-up from the cache files fails: run a start-up by scan (--data) to "
                 "write it again");
      return;
    }
    // The scan joins the header files in the order it meets them, as here.
    if (headerText_ != text) {
      Report("stale-header-cache", *options_.headerFile,
             "the header cache file holds " + std::to_string(strlen(text)) +
                 " bytes that differ from the " + std::to_string(headerText_.size()) +
                 " bytes of the data directories' header files: run a start-up by scan (--data) "
                 "to write it again");
    }
    hostlayer_heap_Free(heap_, text);
  }

  const Options &options_;
  DataClass *data_;
  void *heap_;
  std::vector<Problem> *problems_;
  FileId headerCache_{}, listCache_{};
  bool haveHeaderCache_ = false, haveListCache_ = false;
  bool headerCacheInData_ = false;
  bool headerTextKnown_ = true;
  bool firstData_ = true;
  std::string headerText_;
  std::set<std::string> scanned_;  // data files registered from the data directories
};

}  // namespace

bool CheckSetup(const Options &options, std::vector<Problem> *problems, std::string *error) {
  // An empty layer lends its heap, enumeration, id and registry functions;
  // it reads and writes no file of the setup.
  InstallInfo info;
  memset(&info, 0, sizeof info);
  info.fmtVersion = HOSTLAYER_FORMAT_VERSION;
  info.flags = INSTALL_FLAG_CHECK_DUPLICATES;
  InterfaceSet set;
  memset(&set, 0, sizeof set);
  ResultCode rc = hostlayer_GetInterfaces(&set, &info);
  if (rc != RC_OK) {
    *error = "the layer could not be started: " + DescribeResult(rc, Activity::kOther);
    return false;
  }
  Checker checker(options, set.dataHandle, set.heapHandle, problems);
  checker.Run();
  CheckUrlSettings(problems);
  hostlayer_ReleaseInterfaces(&set);
  return true;
}

int RunCheck(const Options &options, FILE *out, FILE *err) {
  TraceCapture trace;
  if (options.verbose) trace.Begin(true, err);
  std::vector<Problem> problems;
  std::string error;
  bool ran = CheckSetup(options, &problems, &error);
  trace.TakeNew();
  if (!ran) {
    fprintf(err, "hostlayer: check: %s\n", error.c_str());
    return kExitFailure;
  }
  if (options.json) {
    fputs("{\n  \"problems\": [", out);
    for (size_t i = 0; i < problems.size(); ++i) {
      fprintf(out, "%s\n    {\"kind\": \"%s\", \"path\": %s, \"detail\": %s}", i == 0 ? "" : ",",
              problems[i].kind.c_str(), JsonString(problems[i].path).c_str(),
              JsonString(problems[i].detail).c_str());
    }
    fprintf(out, "%s],\n  \"count\": %zu\n}\n", problems.empty() ? "" : "\n  ", problems.size());
  } else {
    for (const Problem &problem : problems) {
      fprintf(out, "%s\t%s\t%s\n", problem.kind.c_str(), problem.path.c_str(),
              problem.detail.c_str());
    }
    fflush(out);
    if (problems.empty()) {
      fputs("no problems found\n", err);
    } else {
      fprintf(err, "%zu %s found\n", problems.size(),
              problems.size() == 1 ? "problem" : "problems");
    }
  }
  return problems.empty() ? kExitOk : kExitFailure;
}

}  // namespace hostlayer_tool
