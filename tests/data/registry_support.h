// Small helpers shared by the registry tests: reading a chain back as pairs,
// directory order as the enumeration sees it, and a file that reads short.
#ifndef HOSTLAYER_TESTS_DATA_REGISTRY_SUPPORT_H_
#define HOSTLAYER_TESTS_DATA_REGISTRY_SUPPORT_H_

#include <dirent.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "hostlayer.h"

namespace registry_test {

using Entry = std::pair<std::string, std::string>;  // id, full path
using Entries = std::vector<Entry>;

inline std::string Text(const char *text) { return text != nullptr ? text : "(null)"; }

inline Entries EntriesOf(const FileEntry *list) {
  Entries out;
  for (; list != nullptr; list = list->next)
    out.emplace_back(Text(list->brokerId), Text(list->fullPath));
  return out;
}

inline std::vector<uint32_t> CountsOf(const FileEntry *list) {
  std::vector<uint32_t> out;
  for (; list != nullptr; list = list->next) out.push_back(list->refCount);
  return out;
}

// The names of dir in the order readdir gives them, "." and ".." left out.
inline std::vector<std::string> ReaddirOrder(const std::string &dir) {
  std::vector<std::string> names;
  DIR *stream = opendir(dir.c_str());
  if (stream == nullptr) return names;
  while (struct dirent *entry = readdir(stream)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
      names.push_back(entry->d_name);
    }
  }
  closedir(stream);
  return names;
}

// Names in dir, sorted: shows a temporary file left behind.
inline std::vector<std::string> SortedNames(const std::string &dir) {
  std::vector<std::string> names = ReaddirOrder(dir);
  std::sort(names.begin(), names.end());
  return names;
}

inline std::string ReadAll(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// A system file whose reported size is more than it holds, so that a read
// of the whole reported size comes back short; empty when there is none.
// Only sysfs has such regular files (its attributes report a page and hold a
// line; /proc files report 0, a FIFO is no regular file), and a build chroot
// may have no /sys: callers skip their short-read case then.
inline std::string ShortReadSource() {
  for (const char *candidate : {"/sys/kernel/profiling", "/sys/devices/system/cpu/online",
                                "/sys/kernel/mm/transparent_hugepage/enabled"}) {
    struct stat info;
    if (stat(candidate, &info) != 0 || !S_ISREG(info.st_mode)) continue;
    std::string held = ReadAll(candidate);
    if (held != "<missing>" && static_cast<off_t>(held.size()) < info.st_size) return candidate;
  }
  return "";
}

}  // namespace registry_test

#endif  // HOSTLAYER_TESTS_DATA_REGISTRY_SUPPORT_H_
