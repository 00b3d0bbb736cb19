// Small helpers shared by the fuzz targets.
#ifndef HOSTLAYER_TESTS_FUZZ_FUZZ_SUPPORT_H_
#define HOSTLAYER_TESTS_FUZZ_FUZZ_SUPPORT_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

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
// The whole file, or an empty string with *ok false when it cannot be read.
std::string ReadFile(const std::string &path, bool *ok);

// Printable form of a byte string for failure reports.
std::string Quote(const std::string &bytes);

}  // namespace hostlayer_fuzz

#endif  // HOSTLAYER_TESTS_FUZZ_FUZZ_SUPPORT_H_
