// hostlayer check and the HOSTLAYER_URL_* settings: a value the layer would
// ignore and a CA file or directory it could not use are each reported with
// the variable or file; usable settings are no problem.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"
#include "support/http_server.h"
#include "tool_runner.h"

namespace tools_test {
namespace {

using hostlayer_test::TempDir;

TEST(UrlSettingsCheckTest, ReportsEachSettingTheLayerCannotUse) {
  TempDir tree;
  // The file holds a single header line and no certificate, yet its case expects no problem, so
  // the check does not demand that the contents parse.
  const std::string ca = tree.Write("ca.pem", "-----BEGIN CERTIFICATE-----\n");
  const std::string empty = tree.Write("empty.pem", "");
  const std::string anchors = tree.MakeDir("anchors");
  const std::string missing = tree / "missing";
  const std::string data = tree.MakeDir("data");  // an empty data setup, which is clean
  struct Case {
    const char *what;
    std::vector<std::pair<const char *, std::string>> variables;
    // An empty string marks a case that must end with status 0 and no output.
    std::string out;  // kind TAB path TAB the start of the detail
  };
  // The two byte bounds meet at the 32-bit limit: 4294967295 is accepted and 4294967296, one more,
  // is reported. A stall timeout of 0 and an empty proxy count as usable too.
  const Case cases[] = {
      {"usable settings",
       {{"HOSTLAYER_URL_STALL_TIMEOUT", "0"}, {"HOSTLAYER_URL_MAX_BYTES", "4294967295"},
        {"HOSTLAYER_URL_CA_FILE", ca}, {"HOSTLAYER_URL_CA_PATH", anchors},
        {"HOSTLAYER_URL_PROXY", ""}},
       ""},
      {"a timeout that is not a number",
       {{"HOSTLAYER_URL_CONNECT_TIMEOUT", "30s"}},
       "bad-url-setting\tHOSTLAYER_URL_CONNECT_TIMEOUT\tthe value \"30s\" is not a whole number "
       "of seconds from 0 to 2147483; the layer ignores it and keeps the default 30"},
      {"a bound too large",
       {{"HOSTLAYER_URL_MAX_BYTES", "4294967296"}},
       "bad-url-setting\tHOSTLAYER_URL_MAX_BYTES\tthe value \"4294967296\" is not a whole number "
       "of bytes"},
      {"a CA file that is not there",
       {{"HOSTLAYER_URL_CA_FILE", missing}},
       "unreadable-ca-file\t" + missing + "\tthe CA file of HOSTLAYER_URL_CA_FILE cannot be used "
       "(No such file or directory)"},
      {"a CA file that is empty",
       {{"HOSTLAYER_URL_CA_FILE", empty}},
       "unreadable-ca-file\t" + empty + "\tthe CA file of HOSTLAYER_URL_CA_FILE cannot be used "
       "(the file is empty)"},
      {"a CA file that is a directory",
       {{"HOSTLAYER_URL_CA_FILE", anchors}},
       "unreadable-ca-file\t" + anchors + "\tthe CA file of HOSTLAYER_URL_CA_FILE cannot be used "
       "(not a regular file)"},
      {"a CA directory that is not there",
       {{"HOSTLAYER_URL_CA_PATH", missing}},
       "unreadable-ca-path\t" + missing + "\tthe CA directory of HOSTLAYER_URL_CA_PATH cannot be "
       "listed (No such file or directory)"},
  };
  for (const Case &test : cases) {
    SCOPED_TRACE(test.what);
    // Set in the test process because RunTool starts the program with execv, which passes the
    // current environment on.
    for (const auto &variable : test.variables) setenv(variable.first, variable.second.c_str(), 1);
    ToolRun run = RunTool({"check", "--data", data}, tree.path());
    // Removed before the next case, whose run would otherwise see these settings as well.
    for (const auto &variable : test.variables) unsetenv(variable.first);
    if (test.out.empty()) {
      EXPECT_EQ(run.status, 0) << run.out << run.err;
      EXPECT_EQ(run.out, "");
    } else {
      EXPECT_EQ(run.status, 1) << run.err;
      // Just the start is compared, so the rest of a detail may vary. substr stops at the end of a
      // shorter output, which then mismatches without an exception.
      EXPECT_EQ(run.out.substr(0, test.out.size()), test.out) << run.out;
      // A first newline that is also the last character means exactly one line. Empty output would
      // pass here, as npos equals a size of 0 minus 1, but the comparison above already rejects
      // it.
      EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "one problem: " << run.out;
    }
  }
}

// hostlayer cat goes through the layer, so the settings hold for it too.
TEST(UrlSettingsCheckTest, CatHonoursTheSettings) {
  hostlayer_test::HttpServer server;
  server.Serve("/a", 200, "alpha body");
  // The redirect has a body of its own besides its target, so the output alone shows whether it
  // was followed.
  server.Serve("/302", 302, "moved body", "Location: /a\r\n");
  ASSERT_TRUE(server.Start());
  TempDir work;
  struct Case {
    const char *follow;
    std::string out;
  };
  // A null follow leaves the variable unset and so shows the default.
  const Case cases[] = {{nullptr, "moved body"}, {"1", "alpha body"}};
  for (const Case &test : cases) {
    SCOPED_TRACE(test.follow != nullptr ? test.follow : "unset");
    if (test.follow != nullptr) setenv("HOSTLAYER_URL_FOLLOW", test.follow, 1);
    ToolRun run = RunTool({"cat", server.Url("/302")}, work.path());
    unsetenv("HOSTLAYER_URL_FOLLOW");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, test.out);
  }
}

}  // namespace
}  // namespace tools_test
