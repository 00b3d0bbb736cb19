// Helpers of the reliability tests: a scratch tree to build data directories
// in, snapshots of a registry that can be taken while allocations are being
// failed, and the warm-up that keeps the C library's and libcurl's lasting
// allocations out of the leak windows.
#ifndef HOSTLAYER_TESTS_RELIABILITY_RELIABILITY_SUPPORT_H_
#define HOSTLAYER_TESTS_RELIABILITY_RELIABILITY_SUPPORT_H_

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <initializer_list>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "hostlayer.h"
#include "support/http_server.h"
#include "support/read_file.h"
#include "support/temp_dir.h"
#include "support/under_valgrind.h"
#include "support/warm_up.h"


namespace hostlayer_test {

inline bool UnderAddressSanitizer() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

// The biggest cases take minutes under valgrind; they run everywhere else.
#define SKIP_UNDER_VALGRIND()                                                 \
  do {                                                                        \
    if (::hostlayer_test::UnderValgrind()) GTEST_SKIP() << "too big for valgrind"; \
  } while (0)

// A fresh directory for one test (a TempDir), removed with all it holds. The
// process works inside it while the test runs, since audio copies land in the
// working directory.
class ScratchTree {
 public:
  ScratchTree() {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) != nullptr) savedCwd_ = cwd;
    if (!dir_.path().empty()) EXPECT_EQ(chdir(dir_.path().c_str()), 0);
  }
  // Leaves the directory before the TempDir removes it.
  ~ScratchTree() {
    if (!savedCwd_.empty() && chdir(savedCwd_.c_str()) != 0) perror("chdir");
  }
  ScratchTree(const ScratchTree &) = delete;
  ScratchTree &operator=(const ScratchTree &) = delete;

  const std::string &root() const { return dir_.path(); }
  std::string Path(const std::string &relative) const { return dir_ / relative; }

  // Writes bytes to a file below the root, making its directories.
  std::string Write(const std::string &relative, const std::string &bytes) const {
    std::string path = Path(relative);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    FILE *file = fopen(path.c_str(), "wb");
    EXPECT_NE(file, nullptr) << path;
    if (file == nullptr) return path;
    EXPECT_EQ(fwrite(bytes.data(), 1, bytes.size(), file), bytes.size()) << path;
    EXPECT_EQ(fclose(file), 0) << path;
    return path;
  }
  std::string MakeDir(const std::string &relative) const {
    std::string path = Path(relative);
    std::filesystem::create_directories(path);
    return path;
  }

 private:
  TempDir dir_;
  std::string savedCwd_;
};

// The names in dir, "." and ".." left out.
inline std::vector<std::string> NamesIn(const std::string &dir) {
  std::vector<std::string> names;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (struct dirent *entry = readdir(d)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  return names;
}

// Bytes that differ at every position of a small file and between files.
inline std::string Bytes(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed * 17 + i / 251) & 0xFF);
  return bytes;
}

// A registry copied into fixed storage: taking it allocates nothing, so it
// can be taken inside an allocation-failure window.
struct RegistrySnapshot {
  static constexpr int kMaxEntries = 24;
  struct Entry {
    char id[96];
    char path[512];
    uint32_t refCount;
  };
  int count = 0;
  bool overflow = false;
  bool hasHeader = false;
  char header[256] = {};
  Entry entries[kMaxEntries] = {};

  void Take(const DataClass *data) {
    count = 0;
    overflow = false;
    hasHeader = data->brokerHeader != nullptr;
    header[0] = '\0';
    if (hasHeader) snprintf(header, sizeof header, "%s", data->brokerHeader);
    for (const FileEntry *entry = data->fileList; entry != nullptr; entry = entry->next) {
      if (count == kMaxEntries) {
        overflow = true;
        return;
      }
      Entry &out = entries[count++];
      snprintf(out.id, sizeof out.id, "%s", entry->brokerId != nullptr ? entry->brokerId : "(null)");
      snprintf(out.path, sizeof out.path, "%s", entry->fullPath != nullptr ? entry->fullPath : "(null)");
      out.refCount = entry->refCount;
    }
  }

  std::string Describe() const {
    std::string text = hasHeader ? "header \"" + std::string(header) + "\"" : "no header";
    for (int i = 0; i < count; ++i) {
      text += "\n  " + std::string(entries[i].id) + " " + entries[i].path + " x" +
              std::to_string(entries[i].refCount);
    }
    return text;
  }
};

inline void PrintTo(const RegistrySnapshot &snapshot, std::ostream *out) { *out << snapshot.Describe(); }

inline bool operator==(const RegistrySnapshot &a, const RegistrySnapshot &b) {
  return a.Describe() == b.Describe() && !a.overflow && !b.overflow;
}

// "RC 0x8000000a" for messages.
inline std::string CodeText(ResultCode rc) {
  char text[16];
  snprintf(text, sizeof text, "0x%08x", rc);
  return text;
}

inline bool CodeIn(ResultCode rc, std::initializer_list<ResultCode> allowed) {
  for (ResultCode code : allowed) {
    if (rc == code) return true;
  }
  return false;
}

}  // namespace hostlayer_test

#endif  // HOSTLAYER_TESTS_RELIABILITY_RELIABILITY_SUPPORT_H_
