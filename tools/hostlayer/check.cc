// The walk of check, mirroring the scan: data directories with their
// subdirectories and header files, then the files directly inside each
// tuning directory, then the cache files against what the walk found. Each
// problem names the one file or directory it concerns and a fix that clears
// it when followed.
#include "check.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <utility>

#include "data/list_line.h"
#include "hostlayer.h"
#include "json.h"
#include "quote.h"
#include "result_names.h"
#include "trace_capture.h"
#include "url_settings_check.h"

namespace hostlayer_tool {
namespace {

using FileId = std::pair<dev_t, ino_t>;

// The layer reads no file whose size does not fit 31 bits.
constexpr off_t kLayerFileLimit = INT32_MAX;

// The fix of every problem that a cache file written by an earlier scan
// keeps: what a scan would write now.
const char kRescan[] = "run a start-up by scan (--data) to write the cache files again";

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

std::string Reason(int error) { return strerror(error); }

// The directory part of path ("." when it has none).
std::string DirectoryOf(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Reads up to size bytes; fewer only at the end of the file or on an error.
ssize_t ReadFull(int fd, char *buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t got = read(fd, buffer + done, size - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

// The header text a scan makes, compared as it streams past with the header
// cache file, which is read alongside: neither is ever held whole.
class HeaderComparison {
 public:
  ~HeaderComparison() {
    if (cache_ >= 0) close(cache_);
  }
  // Takes the open header cache file.
  void Begin(int cache) { cache_ = cache; }
  bool active() const { return cache_ >= 0; }
  // The next bytes of the scan's text. The scan keeps each header file up to
  // its first NUL, the end of its text.
  void Add(const char *bytes, size_t length) {
    const char *nul = static_cast<const char *>(memchr(bytes, '\0', length));
    if (nul != nullptr) length = static_cast<size_t>(nul - bytes);
    textBytes_ += length;
    while (same_ && active() && length > 0) {
      char cached[4096];
      size_t step = length < sizeof cached ? length : sizeof cached;
      same_ = ReadFull(cache_, cached, step) == static_cast<ssize_t>(step) &&
              memcmp(cached, bytes, step) == 0;
      bytes += step;
      length -= step;
    }
  }
  // Whether the cache file held exactly the text, nothing more.
  bool Same() {
    char extra;
    return same_ && ReadFull(cache_, &extra, 1) == 0;
  }
  uint64_t textBytes() const { return textBytes_; }

 private:
  int cache_ = -1;
  bool same_ = true;
  uint64_t textBytes_ = 0;
};

class Checker {
 public:
  Checker(const Options &options, DataClass *data, void *heap, std::vector<Problem> *problems)
      : options_(options), data_(data), heap_(heap), problems_(problems) {
    haveHeaderCache_ = options.headerFile && Identify(*options.headerFile, &headerCache_);
    haveListCache_ = options.listFile && Identify(*options.listFile, &listCache_);
  }

  void Run() {
    OpenHeaderCache();
    for (const std::string &dir : options_.dataDirs) CheckRoot(dir, true);
    for (const std::string &dir : options_.tuningDirs) CheckRoot(dir, false);
    CheckListCache();
    CheckHeaderCache();
  }

 private:
  void Report(const char *kind, const std::string &path, const std::string &detail) {
    problems_->push_back({kind, path, detail});
    reported_.insert(path);
  }
  // Whether path, or a directory it lies under, has been reported: what is
  // wrong there is said once, by the line whose fix clears it.
  bool UnderReported(const std::string &path) const {
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      if (reported_.count(path.substr(0, slash)) != 0) return true;
    }
    return reported_.count(path) != 0;
  }
  // A fix that also brings cache files written before it up to date.
  std::string AndRescan() const {
    return options_.listFile ? std::string(", then ") + kRescan : std::string();
  }

  // A data directory (recursive, with header files) or a tuning directory.
  void CheckRoot(const std::string &dir, bool isData) {
    ++root_;
    const char *what = isData ? "data" : "tuning";
    struct stat info;
    if (stat(dir.c_str(), &info) != 0) {
      Report("missing-directory", dir,
             std::string("the ") + what + " directory cannot be reached (" + Reason(errno) +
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

  // A directory that may be listed but not searched: its names are listed,
  // but no file in it can be opened.
  bool Searchable(const std::string &dir) {
    if (access(dir.c_str(), X_OK) == 0 || errno != EACCES) return true;
    Report("unsearchable-directory", dir,
           "the directory can be listed but not searched (" + Reason(EACCES) +
               "): its data files are registered but cannot be opened, a header file in it "
               "fails a start-up by scan with RC_FILE_OPEN and its subdirectories are passed "
               "over: make it searchable by the engine's user (chmod a+x)");
    return false;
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
               "the directory cannot be read (" + (error != 0 ? Reason(error) : ResultName(rc)) +
                   "); the scan passes over it and every file under it: make it readable and "
                   "searchable by the engine's user (chmod a+rx)");
      }
    } else {
      bool searchable = Searchable(dir);
      for (;;) {
        if (searchable) CheckEntry(dir, name, kind, isData, walkPath);
        hostlayer_heap_Free(heap_, name);
        name = nullptr;
        if (hostlayer_find_Next(handle, &name, &kind) != RC_OK) break;
      }
      hostlayer_find_Close(handle);
    }
    if (!walkPath->empty() && walkPath->back() == self) walkPath->pop_back();
  }

  // What stat and lstat of a walked entry show that no kind of entry may be:
  // a link loop, a dangling link, a FIFO or device. True when reported.
  bool BrokenEntry(const std::string &path, EntryKind kind, bool reached, int error,
                   const struct stat &link, const struct stat &info) {
    if (S_ISLNK(link.st_mode) && !reached && error == ELOOP) {
      Report("link-loop", path,
             "a loop of symbolic links (" + Reason(ELOOP) +
                 "); the scan passes over it: remove the link or point it at a file" + AndRescan());
      return true;
    }
    if (!reached && (kind == ENTRY_DATA || kind == ENTRY_HEADER)) {
      Report("dangling-link", path,
             std::string("a symbolic link to nothing (") + Reason(error) + "); " +
                 (kind == ENTRY_DATA ? "the scan registers it, but opening its id fails with "
                                       "RC_FILE_OPEN"
                                     : "a start-up by scan fails with RC_FILE_OPEN") +
                 ": remove the link or point it at a file" + AndRescan());
      return true;
    }
    const char *special = reached ? SpecialKind(info.st_mode) : nullptr;
    if (special == nullptr) return false;
    Report("special-file", path,
           std::string(special) + " in a data tree; opening it as a header or data file "
           "blocks or reads no file: move it out of the data directories" + AndRescan());
    return true;
  }

  void CheckEntry(const std::string &dir, const char *name, EntryKind kind, bool isData,
                  std::vector<FileId> *walkPath) {
    char *joined = hostlayer_CombinePath(heap_, dir.c_str(), name);
    if (joined == nullptr) return;
    const std::string path = joined;
    hostlayer_heap_Free(heap_, joined);
    if (path.size() >= PATH_MAX) {
      CheckLongPath(dir, name, kind, path, isData);
      return;
    }

    struct stat link, info;
    if (lstat(path.c_str(), &link) != 0) return;
    bool reached = stat(path.c_str(), &info) == 0;
    int error = reached ? 0 : errno;
    if (BrokenEntry(path, kind, reached, error, link, info)) return;
    switch (kind) {
      case ENTRY_DIRECTORY:
        if (isData) CheckSubdirectory(path, info, walkPath);  // tuning is not walked into
        return;
      case ENTRY_HEADER:
        if (isData) CheckHeaderFile(path, info);
        return;
      case ENTRY_DATA:
        CheckDataFile(path, name, info, isData);
        return;
      default:
        return;
    }
  }

  // An entry whose path the system refuses (ENAMETOOLONG): asked for by its
  // name in its directory, whose own path fits.
  void CheckLongPath(const std::string &dir, const char *name, EntryKind kind,
                     const std::string &path, bool isData) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat info;
    bool known = fd >= 0 && fstatat(fd, name, &info, 0) == 0;
    if (fd >= 0) close(fd);
    const char *outcome = nullptr;
    if (known && S_ISDIR(info.st_mode)) {
      if (isData) {
        outcome = "the scan passes over the directory and every file under it, as over one "
                  "that cannot be opened";
      }
    } else if (kind == ENTRY_DATA) {
      outcome = "the scan registers it, but opening its id fails with RC_FILE_OPEN";
    } else if (kind == ENTRY_HEADER && isData) {
      outcome = "a start-up by scan fails with RC_FILE_OPEN";
    }
    if (outcome == nullptr) return;
    Report("path-too-long", path,
           "the path is " + std::to_string(path.size()) + " bytes, more than the system takes (" +
               std::to_string(PATH_MAX - 1) + "); " + outcome +
               ": shorten the names on its path or move it nearer the top of the data "
               "directory" + AndRescan());
  }

  void CheckSubdirectory(const std::string &path, const struct stat &info,
                         std::vector<FileId> *walkPath) {
    FileId id = {info.st_dev, info.st_ino};
    for (const FileId &above : *walkPath) {
      if (above == id) {
        Report("link-loop", path,
               "leads back to a directory the walk is inside; the scan walks it once: "
               "remove the link");
        return;
      }
    }
    WalkDirectory(path, true, walkPath);
  }

  void CheckHeaderFile(const std::string &path, const struct stat &info) {
    if (haveHeaderCache_ && FileId{info.st_dev, info.st_ino} == headerCache_) {
      headerCacheInData_ = true;
      Report("header-cache-in-data", path,
             "the header cache file (--header) is inside a data directory: every scan reads it "
             "back as a header file, so the header text grows by a copy of itself at each "
             "start-up: keep the cache files outside the data directories, then " +
                 std::string(kRescan));
      return;
    }
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      headerTextKnown_ = false;
      Report("unreadable-header", path,
             "the header file cannot be opened (" + Reason(errno) +
                 "); a start-up by scan fails with RC_FILE_OPEN: make it readable by the "
                 "engine's user or remove it");
      return;
    }
    if (info.st_size > kLayerFileLimit) {
      headerTextKnown_ = false;
      Report("oversized-header", path,
             "the header file holds " + std::to_string(info.st_size) + " bytes, over the layer's "
             "2 GiB limit; a start-up by scan fails with RC_READ: make it smaller or move it out "
             "of the data directories");
    } else {
      StreamHeaderFile(fd, path);
    }
    close(fd);
  }

  void StreamHeaderFile(int fd, const std::string &path) {
    char buffer[64 * 1024];
    for (;;) {
      ssize_t got = read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        headerTextKnown_ = false;
        Report("unreadable-header", path,
               "the header file cannot be read (" + Reason(errno) +
                   "); a start-up by scan fails with RC_READ: replace the file");
        return;
      }
      if (got == 0) return;
      header_.Add(buffer, static_cast<size_t>(got));
    }
  }

  // A data file an open of its id would fail on. True when reported.
  bool UnreadableData(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      close(fd);
      return false;
    }
    Report("unreadable-data", path,
           "the data file cannot be opened (" + Reason(errno) +
               "); opening its id fails with RC_FILE_OPEN: make it readable by the engine's user");
    return true;
  }

  void CheckDataFile(const std::string &path, const char *name, const struct stat &info,
                     bool isData) {
    if (haveListCache_ && FileId{info.st_dev, info.st_ino} == listCache_) {
      Report("list-cache-in-data", path,
             "the list cache file (--list) is inside a data directory and is registered as a "
             "data file: keep the cache files outside the data directories, then " +
                 std::string(kRescan));
    } else {
      UnreadableData(path);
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
    Register(path, id, idText, isData);
  }

  // Adds path under id (which it takes) to the check's own registry.
  void Register(const std::string &path, char *id, const std::string &idText, bool isData) {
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
      const std::string winner = first != nullptr ? first : "";
      hostlayer_data_FreeFullPathName(first, data_);
      ReportDuplicate(path, idText, winner, isData);
      return;
    }
    if (rc == RC_OK) rootOf_[path] = root_;
    if (rc == RC_OK && isData) scanned_.insert(path);
  }

  // Names the file a lookup finds, this one that it never finds, and why
  // the first one wins.
  void ReportDuplicate(const std::string &path, const std::string &id, const std::string &winner,
                       bool isData) {
    auto found = rootOf_.find(winner);
    const size_t winnerRoot = found != rootOf_.end() ? found->second : 0;
    const bool winnerIsData = winnerRoot <= options_.dataDirs.size();
    const char *why =
        winnerRoot == root_
            ? "in directory order, the order in which the file system lists a directory's "
              "entries: it differs between file systems, so the same tree can open the other "
              "file elsewhere"
        : winnerIsData != isData ? "because data directories are scanned before tuning directories"
        : isData                 ? "because its directory comes first among the --data directories"
                                 : "because its directory comes first among the --tuning directories";
    Report("duplicate-id", path,
           "the broker id " + QuotedId(id) + " is also that of " +
               (winner.empty() ? std::string("another file") : QuotedName(winner)) +
               ", which the scan meets first " + why + "; a lookup opens that file, never " +
               QuotedName(path) + ", and a build scanning with --check-duplicates fails with "
               "RC_ID_CONFLICT: rename one of the files" + AndRescan());
  }

  // One entry of the list cache file, as an open of its id would meet it.
  void CheckCachedEntry(const FileEntry &entry, const std::string &list) {
    const std::string path = entry.fullPath;
    if (UnderReported(path)) return;  // the walk said what is wrong there
    struct stat info;
    if (stat(path.c_str(), &info) == 0) {
      UnreadableData(path);
      return;
    }
    const int error = errno;
    const std::string registered =
        "the list cache file registers it under the id " + QuotedId(entry.brokerId);
    const std::string listDir = DirectoryOf(list);
    const bool relative = path[0] != '/';
    if (relative && stat((listDir + "/" + path).c_str(), &info) == 0) {
      Report("relative-entry", path,
             registered + " by a path relative to the directory the scan ran in: it resolves "
             "from " + QuotedName(listDir) + " (the list cache file's directory) but not from "
             "the working directory: scan with absolute --data directories to write the cache "
             "files again");
    } else if (lstat(path.c_str(), &info) == 0) {
      Report("dangling-link", path,
             registered + ", but it is a symbolic link to nothing: remove the link or point it "
             "at a file, then " + kRescan);
    } else {
      Report("stale-entry", path,
             registered + ", but it cannot be reached (" + Reason(error) + ")" +
                 (relative ? " from the working directory or the list cache file's directory"
                           : "") +
                 ": " + kRescan);
    }
  }

  void CheckListCache() {
    if (!options_.listFile) return;
    const std::string &list = *options_.listFile;
    FileEntry *chain = nullptr;
    errno = 0;
    ResultCode rc = hostlayer_ParseListFile(data_, heap_, list.c_str(), &chain);
    if (rc != RC_OK) {
      int error = rc == RC_FILE_OPEN ? errno : 0;
      Report("unreadable-cache", list,
             "the list cache file cannot be read (" + std::string(ResultName(rc)) +
                 (error != 0 ? ", " + Reason(error) : std::string()) +
                 "); a start-up from the cache files fails: " + kRescan);
      hostlayer_FreeFiles(heap_, nullptr, chain);
      return;
    }
    std::set<std::string> cached;
    for (const FileEntry *entry = chain; entry != nullptr; entry = entry->next) {
      cached.insert(entry->fullPath);
      CheckCachedEntry(*entry, list);
    }
    hostlayer_FreeFiles(heap_, nullptr, chain);
    if (options_.dataDirs.empty()) return;
    for (const std::string &path : scanned_) {
      if (cached.count(path) == 0) {
        Report("uncached-file", path,
               "the data file is in a data directory but not in the list cache file, so a "
               "start-up from the cache files does not know it: " + std::string(kRescan));
      }
    }
  }

  // The header cache file is opened before the walk, so that the header
  // files' text can be compared with it as it streams past.
  void OpenHeaderCache() {
    if (!options_.headerFile) return;
    const char *path = options_.headerFile->c_str();
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat info;
    std::string wrong;
    if (fd < 0) {
      wrong = "RC_FILE_OPEN, " + Reason(errno);
    } else if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      wrong = "RC_FILE_OPEN, not a regular file";
    } else if (info.st_size > kLayerFileLimit) {
      wrong = "RC_READ, over the layer's 2 GiB limit";
    }
    if (wrong.empty()) {
      headerCacheBytes_ = info.st_size;
      header_.Begin(fd);
      return;
    }
    if (fd >= 0) close(fd);
    Report("unreadable-cache", *options_.headerFile,
           "the header cache file cannot be read (" + wrong +
               "); a start-up from the cache files fails: " + kRescan);
  }

  void CheckHeaderCache() {
    if (!header_.active() || options_.dataDirs.empty() || headerCacheInData_ ||
        !headerTextKnown_ || header_.Same()) {
      return;
    }
    Report("stale-header-cache", *options_.headerFile,
           "the header cache file holds " + std::to_string(headerCacheBytes_) +
               " bytes that differ from the " + std::to_string(header_.textBytes()) +
               " bytes of the data directories' header files: " + kRescan);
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
  HeaderComparison header_;
  off_t headerCacheBytes_ = 0;
  size_t root_ = 0;  // the directory being walked: 1 for the first --data, then on
  std::map<std::string, size_t> rootOf_;  // each registered file's directory
  std::set<std::string> scanned_;   // data files registered from the data directories
  std::set<std::string> reported_;  // every path a problem names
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
      fprintf(out, "%s\n    {\"kind\": \"%s\", %s, \"detail\": %s}", i == 0 ? "" : ",",
              problems[i].kind.c_str(), JsonName("path", problems[i].path).c_str(),
              JsonString(problems[i].detail).c_str());
    }
    fprintf(out, "%s],\n  \"count\": %zu\n}\n", problems.empty() ? "" : "\n  ", problems.size());
  } else {
    for (const Problem &problem : problems) {
      fprintf(out, "%s\t%s\t%s\n", problem.kind.c_str(), QuotedName(problem.path).c_str(),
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
  return problems.empty() ? kExitOk : kExitProblems;
}

}  // namespace hostlayer_tool
