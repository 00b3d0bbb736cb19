// Names as text: plain names unchanged, anything that could forge a line, a
// column or a terminal sequence, or hide, quoted as git quotes paths.
#include "quote.h"

#include <gtest/gtest.h>

#include "json.h"

namespace hostlayer_tool {
namespace {

TEST(QuoteTest, QuotesWhatCouldForgeOrHide) {
  const struct {
    std::string name;
    std::string text;
  } cases[] = {
      {"data/base/Voice_EN.dat", "data/base/Voice_EN.dat"},
      {"Sound Banks/caf\xc3\xa9 \xe2\x82\xac.dat", "Sound Banks/caf\xc3\xa9 \xe2\x82\xac.dat"},
      {"d/\rLead.dat", "\"d/\\rLead.dat\""},
      {"a\nb\tc", "\"a\\nb\\tc\""},
      {"esc\x1b[31mred", "\"esc\\033[31mred\""},
      {std::string("\x07\x08\x0b\x0c\x7f", 5), "\"\\a\\b\\v\\f\\177\""},
      {"q\"uote\\back", "\"q\\\"uote\\\\back\""},
      // Invalid UTF-8: a stray byte, a cut sequence, an overlong form.
      {"a\xff" "b", "\"a\\377b\""},
      {"a\xc3", "\"a\\303\""},
      {"\xc0\xaf", "\"\\300\\257\""},
      // Valid but invisible or acting on the terminal: a byte-order mark, a
      // C1 control (CSI), a right-to-left override.
      {"\xef\xbb\xbf" "bom.dat", "\"\\357\\273\\277bom.dat\""},
      {"c1\xc2\x9b" "31m", "\"c1\\302\\23331m\""},
      {"x\xe2\x80\xaey", "\"x\\342\\200\\256y\""},
  };
  for (const auto &c : cases) EXPECT_EQ(QuotedName(c.name), c.text) << c.text;
  EXPECT_EQ(QuotedId("trail "), "\"trail \"");
  EXPECT_EQ(QuotedId("x\ty"), "\"x\\ty\"");
}

TEST(QuoteTest, JsonKeepsTheBytesOfANameThatIsNotUtf8) {
  EXPECT_EQ(JsonName("path", "caf\xc3\xa9"), "\"path\": \"caf\xc3\xa9\"");
  // Two names that differ only in an invalid byte read the same in the text
  // field, and apart in the hex one.
  EXPECT_EQ(JsonName("path", "a\xff"), "\"path\": \"a\\ufffd\", \"pathHex\": \"61ff\"");
  EXPECT_EQ(JsonName("path", "a\xfe"), "\"path\": \"a\\ufffd\", \"pathHex\": \"61fe\"");
}

}  // namespace
}  // namespace hostlayer_tool
