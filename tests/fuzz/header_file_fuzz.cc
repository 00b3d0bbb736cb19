// The header cache file: any bytes read back as exactly those bytes and one
// NUL, and the text writes back as its bytes up to the first NUL.
#include <stdint.h>
#include <string.h>

#include <string>

#include "fuzz_support.h"
#include "hostlayer.h"

using hostlayer_fuzz::Quote;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::string path = hostlayer_fuzz::ScratchPath("broker.hdr");
  static const std::string rewritten = hostlayer_fuzz::ScratchPath("rewritten.hdr");
  static const std::string list = hostlayer_fuzz::ScratchPath("rewritten.lst");
  hostlayer_fuzz::WriteFile(path, data, size);
  std::string bytes(reinterpret_cast<const char *>(data), size);

  char *text = reinterpret_cast<char *>(1);
  ResultCode rc = hostlayer_GetBinaryBrokerFile(nullptr, nullptr, path.c_str(), &text);
  FUZZ_CHECK(rc == RC_OK && text != nullptr, Quote(bytes));
  FUZZ_CHECK(memcmp(text, data, size) == 0 && text[size] == '\0', Quote(bytes));

  rc = hostlayer_data_StoreDataFiles(text, nullptr, nullptr, nullptr, rewritten.c_str(),
                                     list.c_str());
  FUZZ_CHECK(rc == RC_OK, Quote(bytes));
  std::string written, listBytes;
  bool ok = hostlayer_test::ReadWholeFile(rewritten, &written);
  FUZZ_CHECK(ok && written == std::string(text), Quote(bytes) + " wrote " + Quote(written));
  ok = hostlayer_test::ReadWholeFile(list, &listBytes);
  FUZZ_CHECK(ok && listBytes.empty(), Quote(listBytes));
  hostlayer_heap_Free(nullptr, text);
  return 0;
}
