// JSON strings from arbitrary bytes.
#include "json.h"

#include <gtest/gtest.h>

namespace hostlayer_tool {
namespace {

TEST(JsonTest, EscapesAndKeepsTheDocumentValid) {
  const struct {
    std::string bytes;
    std::string json;
  } cases[] = {
      {"", "\"\""},
      {"voice/en/base", "\"voice/en/base\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\nline", "\"tab\\there\\nline\""},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      // Bytes that are not UTF-8: a stray byte, a cut sequence, an overlong
      // form, a surrogate and a value above U+10FFFF.
      {"a\xff" "b", "\"a\\ufffdb\""},
      {"a\xc3", "\"a\\ufffd\""},
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},
      {"\xe0\x80\xaf", "\"\\ufffd\\ufffd\\ufffd\""},
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
      {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
      {"\xe2\x82" "x", "\"\\ufffd\\ufffdx\""},
  };
  for (const auto &c : cases) EXPECT_EQ(JsonString(c.bytes), c.json) << c.bytes;
}

}  // namespace
}  // namespace hostlayer_tool
