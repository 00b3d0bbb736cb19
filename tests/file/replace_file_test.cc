// The copy of a file's first bytes into another, by each of its ways: a pipe
// of the layer's own, the kernel's copy_file_range and the read and write
// loop, on one file system and across two.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdint.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include "file/replace_file.h"
#include "hostlayer.h"
#include "support/read_file.h"
#include "support/temp_dir.h"
#include "support/file_size_cap.h"

namespace {

using hostlayer_test::FileSizeCap;
using hostlayer_test::ReadWholeFile;
using hostlayer_test::TempDir;

// More than one pipe's worth, and no whole number of pages.
constexpr size_t kSourceSize = (3u << 20) + 123;

std::string Pattern(size_t n) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 7 + i / 4096) & 0xFF);
  return bytes;
}

// While it lives, the process can open no new descriptor (a pipe included).
class NoNewDescriptors {
 public:
  NoNewDescriptors() {
    getrlimit(RLIMIT_NOFILE, &previous_);
    int lowestFree = dup(0);
    if (lowestFree < 0) return;
    close(lowestFree);
    struct rlimit capped = previous_;
    capped.rlim_cur = static_cast<rlim_t>(lowestFree);
    active_ = setrlimit(RLIMIT_NOFILE, &capped) == 0;
  }
  ~NoNewDescriptors() { setrlimit(RLIMIT_NOFILE, &previous_); }
  bool active() const { return active_; }

 private:
  struct rlimit previous_;
  bool active_ = false;
};

// Where the copies go: a directory on the temporary directory's file system
// (ext4 here) and one on a tmpfs.
class CopyFileStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/dev/shm/hostlayer-copy-XXXXXX";
    if (access("/dev/shm", W_OK) == 0 && mkdtemp(pattern) != nullptr) shm_ = pattern;
  }
  void TearDown() override {
    if (!shm_.empty()) {
      unlink((shm_ + "/source").c_str());
      unlink((shm_ + "/copy").c_str());
      rmdir(shm_.c_str());
    }
  }
  // The directory a case's file goes to: the temporary one, or the tmpfs.
  std::string Dir(bool onTmpfs) const { return onTmpfs ? shm_ : dir_.path(); }

  TempDir dir_;
  std::string shm_;
};

struct Case {
  const char *what;
  bool sourceOnTmpfs;
  bool copyOnTmpfs;
  bool noPipe;  // no descriptor left for a pipe
};

const Case kCases[] = {
    {"one ext4 file system", false, false, false},
    {"one ext4 file system, no pipe", false, false, true},
    {"from a tmpfs to ext4", true, false, false},
    {"from a tmpfs to ext4, no pipe", true, false, true},
    {"from ext4 to a tmpfs", false, true, false},
    {"from ext4 to a tmpfs, no pipe", false, true, true},
};

// Opens the source (its offset moved off the start) and the copy (holding a
// head, its offset after it) of a case.
void OpenCase(const std::string &source, const std::string &copy, const std::string &bytes,
              int *from, int *to) {
  *from = open(source.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  *to = open(copy.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(*from, 0);
  ASSERT_GE(*to, 0);
  ASSERT_EQ(write(*from, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ASSERT_EQ(lseek(*from, 7, SEEK_SET), 7);
  ASSERT_EQ(write(*to, "head", 4), 4);
}

// CopyFileStart under the case's descriptor limit.
ResultCode CopyUnder(const Case &c, int from, int to, uint64_t count) {
  if (!c.noPipe) return hostlayer::CopyFileStart(nullptr, from, to, count);
  NoNewDescriptors limit;
  EXPECT_TRUE(limit.active()) << "the descriptor limit could not be set";
  return hostlayer::CopyFileStart(nullptr, from, to, count);
}

// The first count bytes land at the copy's offset, which moves past them;
// the source's offset stays. Once five bytes short of the source's end, so
// that no way copies more than it is asked.
TEST_F(CopyFileStartTest, CopiesTheFirstBytesByEveryWay) {
  if (shm_.empty()) GTEST_SKIP() << "no /dev/shm";
  const std::string bytes = Pattern(kSourceSize);
  for (const Case &c : kCases) {
    for (uint64_t count : {uint64_t{kSourceSize}, uint64_t{kSourceSize - 5}}) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(count) + " bytes");
      const std::string copy = Dir(c.copyOnTmpfs) + "/copy";
      int from = -1, to = -1;
      OpenCase(Dir(c.sourceOnTmpfs) + "/source", copy, bytes, &from, &to);
      EXPECT_EQ(CopyUnder(c, from, to, count), RC_OK);
      EXPECT_EQ(lseek(to, 0, SEEK_CUR), static_cast<off_t>(4 + count));
      EXPECT_EQ(lseek(from, 0, SEEK_CUR), 7);
      close(from);
      close(to);
      EXPECT_TRUE(ReadWholeFile(copy) == "head" + bytes.substr(0, count));
    }
  }
}

// A source that ends before count gives RC_READ, a write past the file size
// limit RC_WRITE, by every way; the bytes written before the failure stand
// in order after the head.
TEST_F(CopyFileStartTest, TellsAnEarlyEndFromARefusedWrite) {
  if (shm_.empty()) GTEST_SKIP() << "no /dev/shm";
  constexpr size_t kCap = 1u << 20;
  const std::string bytes = Pattern(kSourceSize);
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string copy = Dir(c.copyOnTmpfs) + "/copy";
    int from = -1, to = -1;
    OpenCase(Dir(c.sourceOnTmpfs) + "/source", copy, bytes, &from, &to);
    EXPECT_EQ(CopyUnder(c, from, to, kSourceSize + 10), RC_READ);
    close(to);
    EXPECT_TRUE(ReadWholeFile(copy) == "head" + bytes);

    to = open(copy.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(to, 0);
    ASSERT_EQ(write(to, "head", 4), 4);
    ResultCode rc;
    {
      FileSizeCap cap(kCap);
      ASSERT_TRUE(cap.active());
      rc = CopyUnder(c, from, to, kSourceSize);
    }
    EXPECT_EQ(rc, RC_WRITE);
    close(from);
    close(to);
    EXPECT_TRUE(ReadWholeFile(copy) == "head" + bytes.substr(0, kCap - 4));
  }
}

}  // namespace
