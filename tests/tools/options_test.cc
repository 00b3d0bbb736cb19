// The command line parser and its checks.
#include "options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hostlayer_tool {
namespace {

// The vector is taken by value, so putting a program name in front changes only this copy. That
// word fills argv[0], and the words of the test start at index 1: {"-h"} is passed with a count of
// 2. No null pointer follows the last word, as one would in main's argv, so the parser has to stop
// at the count.
bool Parse(std::vector<const char *> words, Options *options, std::string *error) {
  words.insert(words.begin(), "hostlayer");
  return ParseArguments(static_cast<int>(words.size()), words.data(), options, error);
}

TEST(OptionsTest, ReadsEveryOptionInAnyPlace) {
  Options options;
  std::string error;
  // "--data" consumes "a", which leaves "cat" as the first free word and so the command. Later
  // free words become names, even with options between them.
  ASSERT_TRUE(Parse({"--data", "a", "cat", "x", "--data=b", "--list", "l.lst", "y",
                     "--header=h.hdr", "--check-duplicates", "--tuning", "t1", "--tuning=t2",
                     "-", "--json"},
                    &options, &error))
      << error;
  EXPECT_EQ(options.command, Command::kCat);
  // Repeated directories add up in the order given, in either spelling, whereas a second --list or
  // --header is refused.
  EXPECT_EQ(options.dataDirs, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(options.listFile, "l.lst");
  EXPECT_EQ(options.headerFile, "h.hdr");
  EXPECT_TRUE(options.checkDuplicates);
  EXPECT_EQ(options.tuningDirs, (std::vector<std::string>{"t1", "t2"}));
  EXPECT_TRUE(options.json);
  EXPECT_FALSE(options.help);
  // A lone "-" is a name, not an option.
  EXPECT_EQ(options.names, (std::vector<std::string>{"x", "y", "-"}));
}

TEST(OptionsTest, DoubleDashEndsTheOptions) {
  Options options;
  std::string error;
  // Only the first "--" ends the options; the second is already a name.
  ASSERT_TRUE(Parse({"resolve", "--", "--data", "-h", "--"}, &options, &error)) << error;
  EXPECT_EQ(options.names, (std::vector<std::string>{"--data", "-h", "--"}));
  EXPECT_TRUE(options.dataDirs.empty());
  EXPECT_FALSE(options.help);
}

TEST(OptionsTest, AValueIsTheNextWordWhateverItLooksLike) {
  Options options;
  std::string error;
  // "--json" is consumed as the directory, so the json flag stays off, and "-h" likewise becomes a
  // file name. "a=b" stays whole because "=" splits only the option word itself.
  ASSERT_TRUE(Parse({"scan", "--data", "--json", "--list", "a=b", "--header", "-h"}, &options,
                    &error))
      << error;
  EXPECT_EQ(options.dataDirs, (std::vector<std::string>{"--json"}));
  EXPECT_EQ(options.listFile, "a=b");
  EXPECT_EQ(options.headerFile, "-h");
  EXPECT_FALSE(options.json);
  EXPECT_FALSE(options.help);
}

// Parsing succeeds without a command and leaves kNone; it is ValidateOptions that reports "no
// command given".
TEST(OptionsTest, HelpAndVersionParseWithOrWithoutACommand) {
  Options options;
  std::string error;
  ASSERT_TRUE(Parse({"-h"}, &options, &error));
  EXPECT_TRUE(options.help);
  EXPECT_EQ(options.command, Command::kNone);
  ASSERT_TRUE(Parse({"resolve", "--help"}, &options, &error));
  EXPECT_TRUE(options.help);
  EXPECT_EQ(options.command, Command::kResolve);
  ASSERT_TRUE(Parse({"--version"}, &options, &error));
  EXPECT_TRUE(options.version);
}

// These errors come from parsing alone, so rows without a command still get their own message.
// Options can be neither shortened (--dat) nor bundled (-hh), and a repeated --header is refused
// even with an equal value.
TEST(OptionsTest, RefusesMalformedWords) {
  const struct {
    std::vector<const char *> words;
    const char *error;
  } cases[] = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"-x"}, "unknown option '-x'"},
      {{"-hh"}, "unknown option '-hh'"},
      {{"--dat", "d"}, "unknown option '--dat'"},
      {{"scan", "--data"}, "option '--data' needs a value"},
      {{"scan", "--data="}, "option '--data' needs a non-empty value"},
      {{"scan", "--tuning", ""}, "option '--tuning' needs a non-empty value"},
      {{"scan", "--json=yes"}, "option '--json' takes no value"},
      {{"--list", "a", "--list", "b"}, "option '--list' is given twice"},
      {{"--header=a", "--header=a"}, "option '--header' is given twice"},
      {{"frobnicate"}, "unknown command 'frobnicate'"},
  };
  // Each row gets fresh Options, since a list file left from an earlier row could count as given
  // twice.
  for (const auto &c : cases) {
    Options options;
    std::string error;
    EXPECT_FALSE(Parse(c.words, &options, &error)) << c.error;
    EXPECT_EQ(error, c.error);
  }
}

// Some rows break two rules and so fix the order of the checks: "scan x" also has nothing to work
// on, yet the message is about the name, and "cat --json" reports the missing name before the
// unsupported output.
TEST(OptionsTest, ValidatesTheCombination) {
  const struct {
    std::vector<const char *> words;
    const char *error;  // null: valid
  } cases[] = {
      {{"scan", "--tuning", "t"}, nullptr},
      {{"check", "--list", "l"}, nullptr},
      {{"header", "--list", "l"}, nullptr},
      {{"header", "--list", "l", "--header", "h"}, nullptr},
      {{"scan", "--data", "d", "--list", "l", "--header", "h", "--json"}, nullptr},
      {{"resolve", "--json", "a", "b"}, nullptr},
      {{"cat", "a"}, nullptr},
      {{}, "no command given"},
      {{"--data", "d"}, "no command given"},
      {{"scan", "x"}, "'scan' takes no names (got 'x')"},
      {{"header", "x"}, "'header' takes no names (got 'x')"},
      {{"resolve"}, "'resolve' needs at least one name"},
      {{"cat", "--json"}, "'cat' needs at least one name"},
      {{"cat", "x", "--json"}, "'cat' has no --json output"},
      {{"header", "--json"}, "'header' has no --json output"},
      {{"scan", "--data", "d", "--list", "l"}, "--list and --header go together with --data"},
      {{"scan", "--data", "d", "--header", "h"}, "--list and --header go together with --data"},
      {{"scan", "--header", "h"}, "--header needs --list when no --data is given"},
      // Nothing to work on.
      {{"scan"}, "'scan' has nothing to work on: give --data, --list or --tuning"},
      {{"header"}, "'header' has nothing to work on: give --data, --list or --tuning"},
      {{"check", "--json"}, "'check' has nothing to work on: give --data, --list or --tuning"},
  };
  for (const auto &c : cases) {
    Options options;
    std::string error;
    ASSERT_TRUE(Parse(c.words, &options, &error)) << error;
    // Cleared so that the comparison below sees only what ValidateOptions wrote; for a valid row
    // that must be nothing.
    error.clear();
    EXPECT_EQ(ValidateOptions(options, &error), c.error == nullptr) << error;
    EXPECT_EQ(error, c.error != nullptr ? c.error : "");
  }
}

// Fills the options directly instead of parsing thousands of words. The limit is inclusive: 65535
// entries pass and one more fails. Equal entries count separately, as all of them are "d".
TEST(OptionsTest, RefusesMoreDirectoriesThanTheLayerCounts) {
  Options options;
  options.command = Command::kScan;
  options.dataDirs.assign(65535, "d");
  std::string error;
  EXPECT_TRUE(ValidateOptions(options, &error)) << error;
  options.dataDirs.emplace_back("d");
  EXPECT_FALSE(ValidateOptions(options, &error));
  EXPECT_EQ(error, "more than 65535 directories");
}

}  // namespace
}  // namespace hostlayer_tool
