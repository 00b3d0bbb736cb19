// The one whole-file reader of the tests.
#ifndef HOSTLAYER_TESTS_SUPPORT_READ_FILE_H_
#define HOSTLAYER_TESTS_SUPPORT_READ_FILE_H_

#include <stdio.h>

#include <string>

namespace hostlayer_test {

// Reads the whole file at path into *bytes. False, with *bytes empty, when it
// cannot be opened.
inline bool ReadWholeFile(const std::string &path, std::string *bytes) {
  bytes->clear();
  FILE *file = fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  char block[65536];
  size_t got;
  while ((got = fread(block, 1, sizeof block, file)) > 0) bytes->append(block, got);
  fclose(file);
  return true;
}

// The whole file at path, or "<missing>" when it cannot be opened, so that a
// missing file never compares equal to an empty one.
inline std::string ReadWholeFile(const std::string &path) {
  std::string bytes;
  return ReadWholeFile(path, &bytes) ? bytes : "<missing>";
}

}  // namespace hostlayer_test

#endif  // HOSTLAYER_TESTS_SUPPORT_READ_FILE_H_
