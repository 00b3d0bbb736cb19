// Trees whose paths run past PATH_MAX, which no call by path can make or
// remove: made and emptied by descriptor.
#ifndef HOSTLAYER_TESTS_SUPPORT_DEEP_TREE_H_
#define HOSTLAYER_TESTS_SUPPORT_DEEP_TREE_H_

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace hostlayer_test {

// Makes the directories of names one inside the other under root, by
// descriptor, since their paths may be too long to name; each level holds a
// data file, f.dat, or with distinctIds f0.dat, f1.dat and on from the top.
// Returns false when a step fails.
inline bool MakeChain(const std::string &root, const std::vector<std::string> &names,
                      bool distinctIds = false) {
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
  bool made = fd >= 0;
  size_t level = 0;
  for (const std::string &name : names) {
    if (!made) break;
    std::string data = distinctIds ? "f" + std::to_string(level++) + ".dat" : "f.dat";
    int file = openat(fd, data.c_str(), O_WRONLY | O_CREAT, 0644);
    made = file >= 0 && close(file) == 0 && mkdirat(fd, name.c_str(), 0755) == 0;
    int next = made ? openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY) : -1;
    close(fd);
    fd = next;
    made = made && fd >= 0;
  }
  if (fd >= 0) close(fd);
  return made;
}

// Removes what lies under dir, a descriptor it takes over, whatever the
// length of the paths.
inline void RemoveInside(int dir) {
  DIR *stream = fdopendir(dir);
  if (stream == nullptr) {
    close(dir);
    return;
  }
  std::vector<std::string> names;
  while (const dirent *entry = readdir(stream)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
      names.push_back(entry->d_name);
    }
  }
  for (const std::string &name : names) {
    struct stat info;
    if (fstatat(dirfd(stream), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(info.st_mode)) {
      int inner = openat(dirfd(stream), name.c_str(), O_RDONLY | O_DIRECTORY);
      if (inner >= 0) RemoveInside(inner);
      unlinkat(dirfd(stream), name.c_str(), AT_REMOVEDIR);
    } else {
      unlinkat(dirfd(stream), name.c_str(), 0);
    }
  }
  closedir(stream);
}

// Empties root, which may hold paths past PATH_MAX; root itself stays.
inline void EmptyTree(const std::string &root) {
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd >= 0) RemoveInside(fd);
}

// Empties a tree with paths past PATH_MAX, which a removal by path cannot
// reach, when the test ends.
struct RemovedAtEnd {
  std::string root;
  ~RemovedAtEnd() { EmptyTree(root); }
};

}  // namespace hostlayer_test

#endif  // HOSTLAYER_TESTS_SUPPORT_DEEP_TREE_H_
