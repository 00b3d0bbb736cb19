// The broker-id conversions on arbitrary bytes: no conversion writes past the
// buffer size it promises, the outputs keep their alphabets, and an id made
// of "a"-"z", "0"-"9" and "/" comes back unchanged from its file name.
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "hostlayer.h"

using hostlayer_fuzz::Quote;

namespace {

bool IsIdByte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/'; }

// Buffers of exactly the promised size, so that AddressSanitizer sees any
// byte written beyond it.
std::string FileNameOf(const std::string &id) {
  std::vector<char> dst(id.size() + 5);
  ResultCode rc = hostlayer_data_BuildFilenameFromBrokerId(dst.data(), id.c_str());
  FUZZ_CHECK(rc == RC_OK, Quote(id));
  return std::string(dst.data());
}

std::string IdOf(const std::string &fileName) {
  std::vector<char> dst(fileName.size() + 1);
  ResultCode rc = hostlayer_data_BuildBrokerIdFromFilename(dst.data(), fileName.c_str());
  FUZZ_CHECK(rc == RC_OK, Quote(fileName));
  return std::string(dst.data());
}

void CheckFileName(const std::string &id) {
  std::string name = FileNameOf(id);
  FUZZ_CHECK(name.size() == id.size() + 4, Quote(id) + " -> " + Quote(name));
  FUZZ_CHECK(name.compare(id.size(), 4, ".dat") == 0, Quote(name));
  for (size_t i = 0; i < id.size(); ++i) {
    char from = id[i];
    char expected = from == '/' ? '_' : IsIdByte(from) ? from : '-';
    FUZZ_CHECK(name[i] == expected, Quote(id) + " -> " + Quote(name));
  }
  // In place, in a buffer of the promised size.
  std::vector<char> buffer(id.size() + 5);
  memcpy(buffer.data(), id.c_str(), id.size() + 1);
  hostlayer_data_BuildFilenameFromBrokerId(buffer.data(), buffer.data());
  FUZZ_CHECK(name == buffer.data(), Quote(id));
}

void CheckIdFromName(const std::string &name) {
  std::string id = IdOf(name);
  size_t dot = name.find('.');
  std::string expected = name.substr(0, dot);
  for (char &c : expected) c = c == '_' ? '/' : c;
  FUZZ_CHECK(id == expected, Quote(name) + " -> " + Quote(id));
  std::vector<char> buffer(name.begin(), name.end());
  buffer.push_back('\0');
  hostlayer_data_BuildBrokerIdFromFilename(buffer.data(), buffer.data());
  FUZZ_CHECK(id == buffer.data(), Quote(name));
}

void CheckFullPath(const std::string &path) {
  char *id = nullptr;
  char *copy = nullptr;
  ResultCode rc = hostlayer_BuildBrokerIdFromFullPath(nullptr, path.c_str(), &id, &copy);
  FUZZ_CHECK(rc == RC_OK && id != nullptr && copy != nullptr, Quote(path));
  FUZZ_CHECK(path == copy, Quote(path));
  size_t last = path.find_last_of("/\\");
  std::string component = last == std::string::npos ? path : path.substr(last + 1);
  for (char &c : component) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 0x20) : c;
  FUZZ_CHECK(IdOf(component) == id, Quote(path) + " -> " + Quote(id));
  hostlayer_heap_Free(nullptr, id);
  hostlayer_heap_Free(nullptr, copy);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Bytes up to the first NUL are the string every conversion sees.
  std::string text(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
  CheckFileName(text);
  CheckIdFromName(text);
  CheckFullPath(text);

  // The same bytes folded into the id alphabet make an id that must survive
  // the trip to a file name and back.
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789/";
  std::string id;
  for (size_t i = 0; i < size; ++i) id += kAlphabet[data[i] % (sizeof kAlphabet - 1)];
  std::string back = IdOf(FileNameOf(id));
  FUZZ_CHECK(back == id, Quote(id) + " -> " + Quote(FileNameOf(id)) + " -> " + Quote(back));
  return 0;
}
