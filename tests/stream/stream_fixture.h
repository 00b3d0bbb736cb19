// A started layer over a scanned temporary tree, used as an engine uses it:
// through hostlayer_GetInterfaces and the IDataStream table. The process
// works inside the tree while a test runs, since audio copies land in the
// working directory.
#ifndef HOSTLAYER_TESTS_STREAM_STREAM_FIXTURE_H_
#define HOSTLAYER_TESTS_STREAM_STREAM_FIXTURE_H_

#include <dirent.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "hostlayer.h"
#include "support/read_file.h"
#include "support/start_up.h"
#include "support/temp_dir.h"

namespace stream_test {

inline void WriteFile(const std::string &path, const std::string &bytes) {
  FILE *file = fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr) << path;
  ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), file), bytes.size()) << path;
  ASSERT_EQ(fclose(file), 0) << path;
}

inline void MakeDirs(const std::string &path) {
  for (size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
    std::string prefix = path.substr(0, slash);
    if (!prefix.empty()) mkdir(prefix.c_str(), 0755);
    if (slash == std::string::npos) break;
  }
}

// Bytes 0, 1, 2 ... n-1 (mod 256), then tagged, so that two sources differ
// and every position is recognisable.
inline std::string Pattern(size_t n, char tag = 0) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i + static_cast<size_t>(tag)) & 0xFF);
  return bytes;
}

// Names in dir that start with prefix.
inline std::vector<std::string> NamesStartingWith(const std::string &dir,
                                                  const std::string &prefix) {
  std::vector<std::string> names;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (struct dirent *entry = readdir(d)) {
    std::string name = entry->d_name;
    if (name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
  }
  closedir(d);
  return names;
}

inline int RemoveOne(const char *path, const struct stat *, int, struct FTW *) {
  return remove(path);
}

inline void RemoveTree(const std::string &path) {
  nftw(path.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
}

// The registered data file of the tree and its broker id.
constexpr const char kBaseId[] = "voice/en/base";
constexpr size_t kBaseSize = 300;

class StartedLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    ASSERT_FALSE(root_.empty());
    dataDir_ = root_ + "/data";
    workDir_ = root_ + "/work";
    MakeDirs(dataDir_ + "/sub");
    MakeDirs(workDir_);
    basePath_ = dataDir_ + "/sub/Voice_En_Base.dat";
    WriteFile(basePath_, Pattern(kBaseSize));

    char previous[PATH_MAX];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    previousDir_ = previous;
    ASSERT_EQ(chdir(workDir_.c_str()), 0);

    const char *paths[] = {dataDir_.c_str()};
    InstallInfo info = hostlayer_test::MakeInstallInfo(paths, 1);
    ASSERT_EQ(hostlayer_GetInterfaces(&set_, &info), RC_OK);
    started_ = true;
    table_ = set_.dataStreamInterface;
    ASSERT_NE(table_, nullptr);
    ASSERT_NE(set_.dataHandle, nullptr);
  }

  void TearDown() override {
    if (started_) hostlayer_ReleaseInterfaces(&set_);
    if (!previousDir_.empty()) EXPECT_EQ(chdir(previousDir_.c_str()), 0);
  }

  ResultCode Open(const std::string &name, const char *mode, DataStream **out) {
    return table_->Open(set_.dataHandle, set_.heapHandle, name.c_str(), mode, out);
  }

  // Everything from the stream's position to its end, read through the table.
  std::string ReadRest(DataStream *stream) {
    std::string bytes;
    char block[1024];
    int32_t got;
    while ((got = table_->Read(block, 1, sizeof block, stream)) > 0) {
      bytes.append(block, static_cast<size_t>(got));
    }
    return bytes;
  }

  // Opens name with mode, reads it whole and closes it; "<rc hex>" on failure.
  std::string OpenAndRead(const std::string &name, const char *mode) {
    DataStream *stream = nullptr;
    ResultCode rc = Open(name, mode, &stream);
    if (rc != RC_OK) {
      char code[32];
      snprintf(code, sizeof code, "<rc %#x>", rc);
      return code;
    }
    std::string bytes = ReadRest(stream);
    table_->Close(stream);
    return bytes;
  }

  // The audio copy's temporary files left in the working directory.
  std::vector<std::string> TemporaryCopies() const {
    std::vector<std::string> left;
    for (const std::string &name : NamesStartingWith(workDir_, ".daf")) {
      if (name != ".daf") left.push_back(name);
    }
    return left;
  }

  hostlayer_test::TempDir dir_;  // removed after TearDown has left it
  std::string root_, dataDir_, workDir_, basePath_, previousDir_;
  InterfaceSet set_ = {};
  bool started_ = false;
  const IDataStream *table_ = nullptr;
};

}  // namespace stream_test

#endif  // HOSTLAYER_TESTS_STREAM_STREAM_FIXTURE_H_
