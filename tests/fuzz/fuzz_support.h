// Small helpers shared by the fuzz targets.
#ifndef HOSTLAYER_TESTS_FUZZ_FUZZ_SUPPORT_H_
#define HOSTLAYER_TESTS_FUZZ_FUZZ_SUPPORT_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "support/read_file.h"
#include "support/start_up.h"

namespace hostlayer_fuzz {

// Reports a broken property and aborts, so that libFuzzer keeps the input.
[[noreturn]] void Fail(const char *file, int line, const char *what, const std::string &detail);

#define FUZZ_CHECK(condition, detail)                                         \
  do {                                                                        \
    if (!(condition)) ::hostlayer_fuzz::Fail(__FILE__, __LINE__, #condition, (detail)); \
  } while (0)

// A path in a private directory of this process (made on first use, removed
// at exit), e.g. ScratchPath("list").
std::string ScratchPath(const char *name);

// Replaces the file at path with exactly these bytes.
void WriteFile(const std::string &path, const uint8_t *bytes, size_t size);

// The fuzzer's bytes read in order; past the end every byte reads as 0.
class Input {
 public:
  Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  bool Empty() const { return at_ >= size_; }
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint32_t Word() {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(Byte()) << (8 * i);
    return value;
  }
  std::string Bytes(size_t count) {
    count = count < size_ - at_ ? count : size_ - at_;
    std::string out(reinterpret_cast<const char *>(data_ + at_), count);
    at_ += count;
    return out;
  }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t at_ = 0;
};

// Printable form of a byte string for failure reports.
std::string Quote(const std::string &bytes);

}  // namespace hostlayer_fuzz

#endif  // HOSTLAYER_TESTS_FUZZ_FUZZ_SUPPORT_H_
