// A fresh temporary directory per test, removed with all it holds.
#ifndef HOSTLAYER_TESTS_SUPPORT_TEMP_DIR_H_
#define HOSTLAYER_TESTS_SUPPORT_TEMP_DIR_H_

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace hostlayer_test {

// Copying is deleted, because two objects holding one path would remove the tree twice, the first
// time under the other's feet.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X's in place, so the pattern is a writable array.
    char pattern[] = "/tmp/hostlayer-test-XXXXXX";
    const char *made = mkdtemp(pattern);
    EXPECT_NE(made, nullptr);
    // An empty path marks a failed mkdtemp, and the destructor then removes nothing.
    path_ = made != nullptr ? made : "";
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return path_; }
  // The slash binds tighter than +, so dir / "a" + "b" appends "b" to the finished path.
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

  // Writes bytes to name inside the directory and returns the full path.
  std::string Write(const std::string &name, const std::string &bytes) const {
    std::string full = *this / name;
    std::ofstream(full, std::ios::binary) << bytes;
    return full;
  }
  std::string MakeDir(const std::string &name) const {
    std::string full = *this / name;
    std::filesystem::create_directory(full);
    return full;
  }

 private:
  std::string path_;
};

// symlink_status does not follow links, so a dangling link counts as existing.
inline bool Exists(const std::string &path) {
  std::error_code ignored;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
}

}  // namespace hostlayer_test

#endif  // HOSTLAYER_TESTS_SUPPORT_TEMP_DIR_H_
