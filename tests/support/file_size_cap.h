// The one file-size limit of the tests: while a FileSizeCap lives, files
// this process writes stop at the given size, a write past it failing with
// EFBIG instead of raising SIGXFSZ. Nothing else in the process should
// write meanwhile.
#ifndef HOSTLAYER_TESTS_SUPPORT_FILE_SIZE_CAP_H_
#define HOSTLAYER_TESTS_SUPPORT_FILE_SIZE_CAP_H_

#include <signal.h>
#include <sys/resource.h>

namespace hostlayer_test {

class FileSizeCap {
 public:
  explicit FileSizeCap(rlim_t bytes) {
    previousHandler_ = signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &previous_);
    struct rlimit capped = previous_;
    capped.rlim_cur = bytes;
    active_ = setrlimit(RLIMIT_FSIZE, &capped) == 0;
  }
  ~FileSizeCap() {
    setrlimit(RLIMIT_FSIZE, &previous_);
    signal(SIGXFSZ, previousHandler_);
  }
  FileSizeCap(const FileSizeCap &) = delete;
  FileSizeCap &operator=(const FileSizeCap &) = delete;
  // Whether the limit could be set.
  bool active() const { return active_; }

 private:
  struct rlimit previous_;
  void (*previousHandler_)(int);
  bool active_ = false;
};

}  // namespace hostlayer_test

#endif  // HOSTLAYER_TESTS_SUPPORT_FILE_SIZE_CAP_H_
