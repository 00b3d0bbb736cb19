/*
 * Keeps the fuzz targets' files in one scratch directory and turns failures into aborts. The first
 * ScratchPath call makes the directory and later calls share it; errors in making it or writing a
 * file abort, as a broken property does.
 */
#include "fuzz_support.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

namespace hostlayer_fuzz {
namespace {

struct ScratchDir {
  std::string path;
  ScratchDir() {
    // /dev/shm keeps the many small writes off the disk where it exists.
    const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = std::string(base) + "/hostlayer-fuzz-XXXXXX";
    // mkdtemp fills in the X's in place, so pattern then holds the real name.
    if (mkdtemp(pattern.data()) == nullptr) {
      perror("mkdtemp");
      abort();
    }
    path = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

const ScratchDir &Scratch() {
  static const ScratchDir dir;
  return dir;
}

}  // namespace

void Fail(const char *file, int line, const char *what, const std::string &detail) {
  fprintf(stderr, "%s:%d: property broken: %s\n  %s\n", file, line, what, detail.c_str());
  abort();
}

std::string ScratchPath(const char *name) { return Scratch().path + "/" + name; }

void WriteFile(const std::string &path, const uint8_t *bytes, size_t size) {
  FILE *file = fopen(path.c_str(), "wb");
  if (file == nullptr) {
    perror(path.c_str());
    abort();
  }
  if (size != 0 && fwrite(bytes, 1, size, file) != size) abort();
  // Buffered bytes may reach the file only here, so a failed write can first show now.
  if (fclose(file) != 0) abort();
}

std::string Quote(const std::string &bytes) {
  std::string out = "\"";
  // Unsigned, so byte 0xc3 prints as \xc3 and not sign-extended as \xffffffc3.
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    }
  }
  return out + "\"";
}

}  // namespace hostlayer_fuzz
