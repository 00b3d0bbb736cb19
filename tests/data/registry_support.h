// Small helpers shared by the registry tests: a chain read back as rows
// (registry/list_rows.h), directory order as the enumeration sees it, and a
// file that reads short.
#ifndef HOSTLAYER_TESTS_DATA_REGISTRY_SUPPORT_H_
#define HOSTLAYER_TESTS_DATA_REGISTRY_SUPPORT_H_

#include <dirent.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "hostlayer.h"
#include "registry/list_rows.h"
#include "support/read_file.h"

namespace registry_test {

using Entry = hostlayer_test::IdAndPath;
using Entries = hostlayer_test::Entries;
using hostlayer_test::CountsOf;
using hostlayer_test::EntriesOf;

inline std::string Text(const char *text) { return text != nullptr ? text : "(null)"; }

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
    std::string held;
    if (hostlayer_test::ReadWholeFile(candidate, &held) &&
        static_cast<off_t>(held.size()) < info.st_size) {
      return candidate;
    }
  }
  return "";
}

}  // namespace registry_test

#endif  // HOSTLAYER_TESTS_DATA_REGISTRY_SUPPORT_H_
