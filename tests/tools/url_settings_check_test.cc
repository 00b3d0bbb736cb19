// hostlayer check and the HOSTLAYER_URL_* settings: a value the layer would
// ignore and a CA file or directory it could not use are each reported with
// the variable or file; usable settings are no problem.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"
#include "support/http_server.h"
#include "tool_runner.h"

namespace tools_test {
namespace {

using hostlayer_test::TempDir;

// A self-signed certificate, as a CA file holds it.
const char kCertificate[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBhTCCASugAwIBAgIUQb+wQ+lpe672BG3Os5ppbCyGLzwwCgYIKoZIzj0EAwIw\n"
    "GDEWMBQGA1UEAwwNY2hlY2sgZml4dHVyZTAeFw0yNzAxMDMxOTIwMDFaFw0yNzAx\n"
    "MDQxOTIwMDFaMBgxFjAUBgNVBAMMDWNoZWNrIGZpeHR1cmUwWTATBgcqhkjOPQIB\n"
    "BggqhkjOPQMBBwNCAASDnh1nLTTTTXXnS3DfAl6LF5Y44uF2bhADTm2swMjlY5/9\n"
    "surZVEAFC5x855VY9fRH+iJr14whk2vTMRaJmsRvo1MwUTAdBgNVHQ4EFgQU0Ga7\n"
    "YFmEyyDY1sVocPR/J9aWC+MwHwYDVR0jBBgwFoAU0Ga7YFmEyyDY1sVocPR/J9aW\n"
    "C+MwDwYDVR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNIADBFAiBZfWBVpNfI2P9M\n"
    "kniUZB19oGtouWKrnE8nAE4uBexTUgIhAIhCbmQ9qJh05pxouTiHxSehFVKkWwIf\n"
    "vxYlwt+CJB00\n"
    "-----END CERTIFICATE-----\n";

// The bytes of the certificate's PEM body.
std::string Der() {
  std::string body = kCertificate;
  body = body.substr(body.find('\n') + 1);
  body = body.substr(0, body.find("-----END"));
  std::string bytes;
  uint32_t bits = 0;
  int count = 0;
  for (char c : body) {
    const char *digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const char *at = c != '\0' ? strchr(digits, c) : nullptr;
    if (at == nullptr) continue;
    bits = (bits << 6) | static_cast<uint32_t>(at - digits);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return bytes;
}

TEST(UrlSettingsCheckTest, ReportsEachSettingTheLayerCannotUse) {
  TempDir tree;
  const std::string ca = tree.Write("ca.pem", kCertificate);
  const std::string bundle =
      tree.Write("bundle.pem", std::string("# comment\n") + kCertificate + "# trailer\n");
  // The TLS library loads a CA file whole or not at all: one good
  // certificate beside a block cut short or damaged fails every handshake.
  const std::string cutBundle =
      tree.Write("cut-bundle.pem", std::string(kCertificate) + "-----BEGIN CERTIFICATE-----\nAAAA\n");
  const std::string damagedBundle = tree.Write(
      "damaged-bundle.pem",
      std::string(kCertificate) + "-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----\n");
  const std::string cutFirst = tree.Write(
      "cut-first.pem",
      std::string(kCertificate).substr(0, sizeof kCertificate / 2) + "\n" + kCertificate);
  const std::string empty = tree.Write("empty.pem", "");
  const std::string text = tree.Write("text.pem", "not a certificate\n");
  const std::string der = tree.Write("ca.der", Der());
  const std::string cut = tree.Write(
      "cut.pem", std::string(kCertificate).substr(0, sizeof kCertificate / 2));
  const std::string noEnd = tree.Write(
      "noend.pem", std::string(kCertificate).substr(0, std::string(kCertificate).find("-----END")));
  const std::string anchors = tree.MakeDir("anchors");
  EXPECT_EQ(symlink(ca.c_str(), (anchors + "/6b80d7cc.0").c_str()), 0);
  const std::string unlinked = tree.MakeDir("unlinked");
  tree.Write("unlinked/ca.pem", kCertificate);
  const std::string badLinks = tree.MakeDir("bad-links");
  tree.Write("bad-links/0badc0de.0", "not a certificate\n");
  const std::string missing = tree / "missing";
  const std::string data = tree.MakeDir("data");  // an empty data setup, which is clean
  struct Case {
    const char *what;
    std::vector<std::pair<const char *, std::string>> variables;
    std::string out;  // kind TAB path TAB the start of the detail
  };
  const std::string unreadCert = "(no certificate in it can be read";
  const std::string brokenBlock = "(a block in it is cut short or damaged";
  const auto caFile = [](const std::string &path, const std::string &fault) {
    return "unusable-ca-file\t" + path + "\tthe CA file of HOSTLAYER_URL_CA_FILE cannot be used " +
           fault;
  };
  const auto caPath = [](const std::string &path, const std::string &fault) {
    return "unusable-ca-path\t" + path + "\tthe CA directory of HOSTLAYER_URL_CA_PATH cannot be " +
           "used " + fault;
  };
  const Case cases[] = {
      {"usable settings",
       {{"HOSTLAYER_URL_STALL_TIMEOUT", "0"}, {"HOSTLAYER_URL_MAX_BYTES", "4294967295"},
        {"HOSTLAYER_URL_CA_FILE", ca}, {"HOSTLAYER_URL_CA_PATH", anchors},
        {"HOSTLAYER_URL_PROXY", ""}},
       ""},
      {"a bound with a suffix, a bundle with one good certificate and comments",
       {{"HOSTLAYER_URL_MAX_BYTES", "64M"}, {"HOSTLAYER_URL_CA_FILE", bundle}}, ""},
      {"a timeout that is not a number",
       {{"HOSTLAYER_URL_CONNECT_TIMEOUT", "30s"}},
       "bad-url-setting\tHOSTLAYER_URL_CONNECT_TIMEOUT\tthe value \"30s\" is not a whole number "
       "of seconds from 0 to 2147483; the layer ignores it and keeps the default 30"},
      {"a bound too large",
       {{"HOSTLAYER_URL_MAX_BYTES", "4294967296"}},
       "bad-url-setting\tHOSTLAYER_URL_MAX_BYTES\tthe value \"4294967296\" is not a whole number "
       "of bytes"},
      {"a bound that is not a number refuses every open",
       {{"HOSTLAYER_URL_MAX_BYTES", "abc"}},
       "bad-url-setting\tHOSTLAYER_URL_MAX_BYTES\tthe value \"abc\" is not a whole number of "
       "bytes from 0 to 4294967295, or of KiB, MiB or GiB with K, M or G (64M); the layer refuses "
       "every URL open until it is corrected or unset"},
      {"a CA file that is not there", {{"HOSTLAYER_URL_CA_FILE", missing}},
       caFile(missing, "(No such file or directory)")},
      {"a CA file that is empty", {{"HOSTLAYER_URL_CA_FILE", empty}},
       caFile(empty, "(the file is empty)")},
      {"a CA file that is a directory", {{"HOSTLAYER_URL_CA_FILE", anchors}},
       caFile(anchors, "(not a regular file)")},
      {"a CA file of text", {{"HOSTLAYER_URL_CA_FILE", text}}, caFile(text, unreadCert)},
      {"a CA file in DER", {{"HOSTLAYER_URL_CA_FILE", der}}, caFile(der, unreadCert)},
      {"a PEM file cut short", {{"HOSTLAYER_URL_CA_FILE", cut}}, caFile(cut, unreadCert)},
      {"a PEM file without its end line", {{"HOSTLAYER_URL_CA_FILE", noEnd}},
       caFile(noEnd, unreadCert)},
      {"a bundle whose last block is cut short", {{"HOSTLAYER_URL_CA_FILE", cutBundle}},
       caFile(cutBundle, brokenBlock)},
      {"a bundle with a damaged certificate", {{"HOSTLAYER_URL_CA_FILE", damagedBundle}},
       caFile(damagedBundle, brokenBlock)},
      {"a bundle whose first block is cut short", {{"HOSTLAYER_URL_CA_FILE", cutFirst}},
       caFile(cutFirst, brokenBlock)},
      {"a CA directory that is not there", {{"HOSTLAYER_URL_CA_PATH", missing}},
       caPath(missing, "(No such file or directory)")},
      {"a CA directory without hash links", {{"HOSTLAYER_URL_CA_PATH", unlinked}},
       caPath(unlinked, "(it has no hash-named links")},
      {"a CA directory whose hash link holds no certificate", {{"HOSTLAYER_URL_CA_PATH", badLinks}},
       caPath(badLinks, "(no hash-named file in it holds a certificate")},
  };
  for (const Case &test : cases) {
    SCOPED_TRACE(test.what);
    for (const auto &variable : test.variables) setenv(variable.first, variable.second.c_str(), 1);
    ToolRun run = RunTool({"check", "--data", data}, tree.path());
    for (const auto &variable : test.variables) unsetenv(variable.first);
    if (test.out.empty()) {
      EXPECT_EQ(run.status, 0) << run.out << run.err;
      EXPECT_EQ(run.out, "");
    } else {
      EXPECT_EQ(run.status, 1) << run.err;
      EXPECT_EQ(run.out.substr(0, test.out.size()), test.out) << run.out;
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

// The command's error line carries libcurl's own account of a failure and
// what to do where libcurl does not say it; a local URL of no regular file
// and a bound that cannot be read are named for what they are.
TEST(UrlSettingsCheckTest, CatSaysWhyAUrlFailed) {
  TempDir work;
  const std::string spaced = work.Write("a b", "spaced");
  struct Case {
    const char *what;
    std::string url;
    const char *bound;
    std::string err;
  };
  const Case cases[] = {
      {"a space", "file://" + spaced, nullptr,
       "libcurl code 3: URL using bad/illegal format or missing URL; characters such as spaces "
       "must be percent-encoded (%20)\n"},
      {"a directory", "file://" + work.path(), nullptr,
       ": the path names a directory, not a regular file\n"},
      {"a bound that cannot be read", "file://" + (work / "a%20b"), "abc",
       "setting HOSTLAYER_URL_MAX_BYTES: the setting's value cannot be read, so no URL is opened "
       "until it is corrected or unset\n"},
  };
  for (const Case &test : cases) {
    SCOPED_TRACE(test.what);
    if (test.bound != nullptr) setenv("HOSTLAYER_URL_MAX_BYTES", test.bound, 1);
    ToolRun run = RunTool({"cat", test.url}, work.path());
    unsetenv("HOSTLAYER_URL_MAX_BYTES");
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(run.out, "");
    ASSERT_GE(run.err.size(), test.err.size()) << run.err;
    EXPECT_EQ(run.err.substr(run.err.size() - test.err.size()), test.err) << run.err;
  }
}

// A proxy's password never reaches the command's error line, its -v lines or
// the trace file the person asked for: not when libcurl refuses the proxy
// and quotes it whole, not when it is written without a scheme, and not
// when it comes from http_proxy rather than the layer's setting.
TEST(UrlSettingsCheckTest, NoProxyPasswordIsShown) {
  hostlayer_test::HttpServer server;
  server.Serve("/a", 200, "alpha body");
  ASSERT_TRUE(server.Start());
  hostlayer_test::RefusedPort refused;
  const std::string port = std::to_string(refused.Port());
  TempDir work;
  const std::string trace = work / "trace.log";
  struct Case {
    const char *what;
    std::string proxy;
    std::string reason;  // on the error line, as libcurl put it
  };
  const Case cases[] = {
      {"a port libcurl refuses", "http://puser:Pr0xyPw@127.0.0.1:99999",
       "Unsupported proxy syntax in 'http://127.0.0.1:99999'"},
      {"a scheme libcurl does not know", "gopher://puser:Pr0xyPw@127.0.0.1:" + port,
       "gopher://127.0.0.1:" + port},
      {"no scheme", "puser:Pr0xyPw@127.0.0.1:" + port, "127.0.0.1"},
      // passwords written as they are, not percent-encoded: libcurl reads
      // the authority as ending at the '/', '?' or '#' and quotes it whole
      {"a '/' in the password", "http://puser:Pr0x/yPw@127.0.0.1:" + port,
       "127.0.0.1:" + port + "'"},
      {"a '?' in the password", "http://puser:Pr0x?yPw@127.0.0.1:" + port,
       "127.0.0.1:" + port + "'"},
      {"a '#' in the password", "http://puser:Pr0x#yPw@127.0.0.1:" + port,
       "127.0.0.1:" + port + "'"},
      {"a '/' in the password, no scheme", "puser:Pr0x/yPw@127.0.0.1:" + port,
       "127.0.0.1:" + port + "'"},
      {"a blank in the password", "http://puser:Pr0x yPw@127.0.0.1:" + port,
       "'http://127.0.0.1:" + port + "'"},
      {"a quote in the password", "http://puser:Pr0x'yPw@127.0.0.1:99999",
       "127.0.0.1:99999'"},
  };
  for (const char *variable : {"HOSTLAYER_URL_PROXY", "http_proxy"}) {
    for (const Case &test : cases) {
      SCOPED_TRACE(testing::Message() << variable << ": " << test.what);
      remove(trace.c_str());
      setenv(variable, test.proxy.c_str(), 1);
      setenv("HOSTLAYER_TRACE", trace.c_str(), 1);
      ToolRun run = RunTool({"-v", "cat", server.Url("/a")}, work.path());
      unsetenv(variable);
      unsetenv("HOSTLAYER_TRACE");
      std::string traced;
      hostlayer_test::ReadWholeFile(trace, &traced);
      EXPECT_NE(run.status, 0) << run.err;
      EXPECT_NE(run.err.find(test.reason), std::string::npos) << run.err;
      EXPECT_NE(traced.find(test.reason), std::string::npos) << traced;
      for (const std::string &shown : {run.out, run.err, traced}) {
        for (const char *secret : {"Pr0x", "yPw", "puser"}) {
          EXPECT_EQ(shown.find(secret), std::string::npos) << secret << " in " << shown;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tools_test
