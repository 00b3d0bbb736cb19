// Descriptor limits for tests that run a process short of descriptors.
#ifndef HOSTLAYER_TESTS_SUPPORT_DESCRIPTORS_H_
#define HOSTLAYER_TESTS_SUPPORT_DESCRIPTORS_H_

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <set>

namespace hostlayer_test {

// The lowest descriptor limit that leaves exactly `spare` descriptor numbers
// free: the next `spare` opens succeed and the one after fails with EMFILE.
inline rlim_t LimitLeaving(int spare) {
  // The listing takes the lowest free number for itself; it is free again
  // once the listing is done.
  int probe = open("/dev/null", O_RDONLY);
  close(probe);
  std::set<int> used;
  if (DIR *listing = opendir("/proc/self/fd")) {
    while (dirent *entry = readdir(listing)) {
      if (entry->d_name[0] != '.') used.insert(atoi(entry->d_name));
    }
    closedir(listing);
  }
  used.erase(probe);
  rlim_t limit = 0;
  for (int free = 0; free < spare; ++limit) {
    if (used.count(static_cast<int>(limit)) == 0) ++free;
  }
  return limit;
}

}  // namespace hostlayer_test

#endif  // HOSTLAYER_TESTS_SUPPORT_DESCRIPTORS_H_
