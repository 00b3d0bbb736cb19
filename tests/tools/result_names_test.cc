// The names and meanings of result codes in error lines.
#include "result_names.h"

#include <gtest/gtest.h>

#include <string>

namespace hostlayer_tool {
namespace {

// The header's map expands the macro once per code, so a code added there is tested without an
// edit here. #code turns the name into text, and ##u makes the value an unsigned literal.
TEST(ResultNamesTest, KnowsEveryCodeOfTheHeader) {
#define EXPECT_NAMED_(code, value, meaning)                           \
  EXPECT_STREQ(ResultName(value##u), #code);                           \
  EXPECT_STREQ(ResultMeaning(value##u, Activity::kOther), meaning);
  HOSTLAYER_RESULT_MAP(EXPECT_NAMED_)
#undef EXPECT_NAMED_
  EXPECT_STREQ(ResultName(0x80000999u), "unknown result");
}

// One code can read differently by activity, as RC_NOT_FOUND does for an id and a path. The number
// is padded to eight hex digits, so 2 prints as 0x00000002.
TEST(ResultNamesTest, DescribesWithTheActivitysMeaning) {
  EXPECT_EQ(DescribeResult(RC_NOT_FOUND, Activity::kBrokerId),
            "RC_NOT_FOUND (0x80000014): no data file is registered under this id");
  EXPECT_EQ(DescribeResult(RC_NOT_FOUND, Activity::kPath),
            "RC_NOT_FOUND (0x80000014): no such broker id, entry or directory");
  EXPECT_EQ(DescribeResult(ADD_ALREADY_PRESENT, Activity::kOther),
            "ADD_ALREADY_PRESENT (0x00000002): already listed with the same path; count raised");
  EXPECT_EQ(DescribeResult(0x80000999u, Activity::kBrokerId),
            "unknown result (0x80000999): a result code this program does not know");
}

}  // namespace
}  // namespace hostlayer_tool
