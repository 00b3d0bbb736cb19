// The HOSTLAYER_URL_* settings against real servers on 127.0.0.1: what each
// asks of every transfer of a class, the defaults in force when none is set,
// and values that are not numbers. Settings are read when a class is made,
// so each case sets the environment before hostlayer_urlstream_Initialize.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"
#include "hostlayer.h"
#include "support/alloc_control.h"
#include "support/http_server.h"
#include "support/read_file.h"
#include "support/warm_up.h"
#include "url/tls_server.h"
#include "url/url_settings.h"
#include "url/url_sweeps.h"

namespace {

using hostlayer_test::HttpServer;
using Variables = std::vector<std::pair<std::string, const char *>>;

class WarmUp : public testing::Environment {
 public:
  void SetUp() override { hostlayer_test::WarmUpProcess(); }
};
testing::Environment *const kWarmUp = testing::AddGlobalTestEnvironment(new WarmUp);

// Sets variables (null unsets one) and puts back what was there before.
class ScopedVariables {
 public:
  explicit ScopedVariables(const Variables &variables) {
    for (const auto &variable : variables) {
      const char *old = getenv(variable.first.c_str());
      saved_.push_back({variable.first, old != nullptr, old != nullptr ? old : ""});
      if (variable.second != nullptr) {
        setenv(variable.first.c_str(), variable.second, 1);
      } else {
        unsetenv(variable.first.c_str());
      }
    }
  }
  ~ScopedVariables() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->set) {
        setenv(it->name.c_str(), it->value.c_str(), 1);
      } else {
        unsetenv(it->name.c_str());
      }
    }
  }
  ScopedVariables(const ScopedVariables &) = delete;
  ScopedVariables &operator=(const ScopedVariables &) = delete;

 private:
  struct Saved {
    std::string name;
    bool set;
    std::string value;
  };
  std::vector<Saved> saved_;
};

using url_test::ReadAll;

double Seconds(const timespec &from, const timespec &to) {
  return static_cast<double>(to.tv_sec - from.tv_sec) + (to.tv_nsec - from.tv_nsec) / 1e9;
}

// What one open of a URL gave under some settings.
struct Outcome {
  ResultCode result;
  std::string body;
  double seconds;
  std::string trace;  // every trace line written, from the class's creation on
};

class UrlSettingsTest : public testing::Test {
 protected:
  // Makes a class with variables set, opens url once, reads it whole and
  // tears everything down again.
  Outcome OpenWith(const Variables &variables, const std::string &url) {
    const std::string trace = dir_ / "trace.log";
    remove(trace.c_str());
    Variables all = {{"HOSTLAYER_TRACE", trace.c_str()}, {"HOSTLAYER_TRACE_OPENS", "1"}};
    all.insert(all.end(), variables.begin(), variables.end());
    ScopedVariables scoped(all);
    Outcome outcome = {RC_SYSTEM, "", 0, ""};
    UrlStreamClass *urlClass = nullptr;
    EXPECT_EQ(hostlayer_urlstream_Initialize(nullptr, &urlClass), RC_OK);
    if (urlClass == nullptr) return outcome;
    timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    UrlReader *reader = nullptr;
    outcome.result = hostlayer_urlstream_Open(urlClass, url.c_str(), &reader);
    clock_gettime(CLOCK_MONOTONIC, &end);
    outcome.seconds = Seconds(start, end);
    if (outcome.result == RC_OK) outcome.body = ReadAll(reader);
    hostlayer_urlstream_Close(reader);
    hostlayer_urlstream_Uninitialize(urlClass);
    hostlayer_test::ReadWholeFile(trace, &outcome.trace);
    return outcome;
  }

  hostlayer_test::TempDir dir_;
};

constexpr char kSettingsPrefix[] = "hostlayer trace: hostlayer_urlstream_Initialize settings ";

// The settings line of a trace, without its prefix, or "" when there is none.
std::string SettingsOf(const std::string &trace) {
  size_t at = trace.find(kSettingsPrefix);
  if (at == std::string::npos) return "";
  at += sizeof kSettingsPrefix - 1;
  return trace.substr(at, trace.find('\n', at) - at);
}

TEST(UrlNumberTest, OnlyDecimalDigitsWithinTheRangeAreNumbers) {
  struct Case {
    const char *text;
    uint32_t largest;
    bool valid;
    uint32_t value;
  };
  const Case cases[] = {
      {"0", 10, true, 0},
      {"30", 2147483, true, 30},
      {"007", 2147483, true, 7},
      {"2147483", 2147483, true, 2147483},
      {"2147484", 2147483, false, 0},
      {"4294967295", 4294967295u, true, 4294967295u},
      {"4294967296", 4294967295u, false, 0},
      {"184467440737095516160", 4294967295u, false, 0},  // past 64 bits too
      {"", 10, false, 0},
      {"-1", 10, false, 0},
      {"+1", 10, false, 0},
      {" 5", 10, false, 0},
      {"5 ", 10, false, 0},
      {"1.5", 10, false, 0},
      {"0x10", 100, false, 0},
      {"ten", 10, false, 0},
      {nullptr, 10, false, 0},
  };
  for (const Case &test : cases) {
    SCOPED_TRACE(test.text != nullptr ? test.text : "(null)");
    uint32_t value = 12345;
    EXPECT_EQ(hostlayer::ParseUrlNumber(test.text, test.largest, &value), test.valid);
    EXPECT_EQ(value, test.valid ? test.value : 12345u);
  }
}

// The settings in force are traced once when the class is made: with no
// variable set, the defaults (a connect timeout of 30 s and a stall timeout
// of 60 s among them); a value that is not a number is named and ignored.
TEST_F(UrlSettingsTest, TheSettingsInForceAreTracedWhenTheClassIsMade) {
  const std::string defaults =
      "connect_timeout=30 stall_timeout=60 follow=0 max_bytes=0 ca_file=\"(system)\" "
      "ca_path=\"(system)\" proxy=\"(environment)\"";
  struct Case {
    const char *what;
    Variables variables;
    std::string settings;
    std::vector<std::string> ignored;  // the lines of values that were ignored
    ResultCode result = RC_OK;         // of an open of a local file
  };
  const std::string bound =
      "expected=\"a whole number of bytes from 0 to 4294967295, or of KiB, MiB or GiB with K, M "
      "or G (64M)\" reason=\"every URL open is refused until the setting is corrected or unset\"";
  const Case cases[] = {
      {"nothing set", {}, defaults, {}},
      {"every setting",
       {{"HOSTLAYER_URL_CONNECT_TIMEOUT", "0"},
        {"HOSTLAYER_URL_STALL_TIMEOUT", "0"},
        {"HOSTLAYER_URL_FOLLOW", "3"},
        {"HOSTLAYER_URL_MAX_BYTES", "4294967295"},
        {"HOSTLAYER_URL_CA_FILE", "/etc/ca.pem"},
        {"HOSTLAYER_URL_CA_PATH", "/etc/anchors"},
        {"HOSTLAYER_URL_PROXY", "http://user:secret@127.0.0.1:3128"}},
       "connect_timeout=0 stall_timeout=0 follow=3 max_bytes=4294967295 ca_file=\"/etc/ca.pem\" "
       "ca_path=\"/etc/anchors\" proxy=\"http://127.0.0.1:3128\"",
       {}},
      {"no proxy, empty CA settings",
       {{"HOSTLAYER_URL_PROXY", ""}, {"HOSTLAYER_URL_CA_FILE", ""}, {"HOSTLAYER_URL_CA_PATH", ""}},
       "connect_timeout=30 stall_timeout=60 follow=0 max_bytes=0 ca_file=\"(system)\" "
       "ca_path=\"(system)\" proxy=\"(none)\"",
       {}},
      {"values that are not numbers",
       {{"HOSTLAYER_URL_CONNECT_TIMEOUT", "5s"},
        {"HOSTLAYER_URL_STALL_TIMEOUT", "-1"},
        {"HOSTLAYER_URL_FOLLOW", ""}},
       defaults,
       {"hostlayer trace: hostlayer_urlstream_Initialize RC_INVALID_ARG "
        "setting=\"HOSTLAYER_URL_CONNECT_TIMEOUT\" value=\"5s\" expected=\"a whole number of "
        "seconds from 0 to 2147483\" default=30",
        "hostlayer trace: hostlayer_urlstream_Initialize RC_INVALID_ARG "
        "setting=\"HOSTLAYER_URL_STALL_TIMEOUT\" value=\"-1\" expected=\"a whole number of "
        "seconds from 0 to 2147483\" default=60",
        "hostlayer trace: hostlayer_urlstream_Initialize RC_INVALID_ARG "
        "setting=\"HOSTLAYER_URL_FOLLOW\" value=\"\" expected=\"a whole number of redirects from "
        "0 to 2147483647\" default=0"}},
      {"a bound with a suffix", {{"HOSTLAYER_URL_MAX_BYTES", "64M"}},
       "connect_timeout=30 stall_timeout=60 follow=0 max_bytes=67108864 ca_file=\"(system)\" "
       "ca_path=\"(system)\" proxy=\"(environment)\"",
       {}},
      {"a bound that cannot be read refuses every open", {{"HOSTLAYER_URL_MAX_BYTES", "4294967296"}},
       defaults,
       {"hostlayer trace: hostlayer_urlstream_Initialize RC_INVALID_ARG "
        "setting=\"HOSTLAYER_URL_MAX_BYTES\" value=\"4294967296\" " + bound},
       RC_SYSTEM},
      {"a proxy without a scheme shows no password",
       {{"HOSTLAYER_URL_PROXY", "puser:Pr0xyPw@127.0.0.1:3128"},
        {"HOSTLAYER_URL_CA_FILE", "http://causer:CaPw@h/x.pem"}},
       "connect_timeout=30 stall_timeout=60 follow=0 max_bytes=0 ca_file=\"http://h/x.pem\" "
       "ca_path=\"(system)\" proxy=\"127.0.0.1:3128\"",
       {}},
  };
  const std::string page = "file://" + dir_.Write("page", "p");
  for (const Case &test : cases) {
    SCOPED_TRACE(test.what);
    Outcome outcome = OpenWith(test.variables, page);
    EXPECT_EQ(outcome.result, test.result) << outcome.trace;
    EXPECT_EQ(SettingsOf(outcome.trace), test.settings) << outcome.trace;
    std::string expected;
    for (const std::string &line : test.ignored) expected += line + "\n";
    expected += kSettingsPrefix + test.settings + "\n";
    EXPECT_EQ(outcome.trace.substr(0, expected.size()), expected);
  }
}

// A listener that never accepts: the connection is made (the kernel queues
// it) but no response ever comes.
class SilentListener {
 public:
  explicit SilentListener(int backlog = 8) {
    socket_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(socket_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        getsockname(socket_, reinterpret_cast<sockaddr *>(&address), &length) == 0 &&
        listen(socket_, backlog) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~SilentListener() { close(socket_); }
  SilentListener(const SilentListener &) = delete;
  SilentListener &operator=(const SilentListener &) = delete;
  std::string Url(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  sockaddr_in Address() const {
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    return address;
  }

 private:
  int socket_ = -1;
  uint16_t port_ = 0;
};

// A listener whose queue of connections is full: the kernel drops every
// further connection request, as a host behind a firewall that drops them
// does, so a connection is never made.
class FullBacklog {
 public:
  FullBacklog() : listener_(0) {
    for (int &filler : fillers_) {
      filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in address = listener_.Address();
      connect(filler, reinterpret_cast<sockaddr *>(&address), sizeof address);
    }
    usleep(100000);  // the fillers' handshakes complete and fill the queue
  }
  ~FullBacklog() {
    for (int filler : fillers_) close(filler);
  }
  FullBacklog(const FullBacklog &) = delete;
  FullBacklog &operator=(const FullBacklog &) = delete;
  std::string Url(const std::string &path) const { return listener_.Url(path); }

 private:
  SilentListener listener_;
  int fillers_[3] = {-1, -1, -1};
};

// A transfer in which no byte comes from the server for the stall timeout,
// once its connection is up, fails within a few seconds; a connection that
// is not made (or whose TLS handshake does not end) within the connect
// timeout fails as a connect timeout, however short the stall timeout; one
// that keeps delivering, however slowly, is never cut: its body, its
// headers, its interim responses all count.
TEST_F(UrlSettingsTest, TimeoutsEndOnlyATransferThatStopsDelivering) {
  SilentListener silent;
  FullBacklog full;
  HttpServer server;
  server.ServeStalled("/stalled", 10);
  server.ServeStalled("/stalled-big", 3u << 20);
  server.ServeTrickled("/trickle", 6, 500);
  // Over three stall periods of 1 s each, a header line or an interim
  // response at least every 0.8 s. (libcurl hands headers over a line at a
  // time: a line is what the clock can see.)
  const std::string six = HttpServer::Pattern(6);
  server.ServeSlowHead("/slow-head", six, 0, 500);
  server.ServeSlowHead("/processing", six, 4, 800);
  server.Serve("/to-nowhere", 302, "moved", "Location: " + full.Url("/none") + "\r\n");
  server.ServeStalledRedirect("/moved-stalled", "/stalled");
  ASSERT_TRUE(server.Start());
  const std::string handshake = "https" + silent.Url("/none").substr(4);
  struct Case {
    const char *what;
    std::string url;
    Variables variables;
    ResultCode result;
    double atLeast, atMost;  // seconds
    std::string reason;      // on the failure line
  };
  const std::string stalled = "reason=\"no byte came within the stall timeout\" stall_timeout=";
  const std::string unconnected =
      "curl=28 reason=\"no connection was made within the connect timeout\" connect_timeout=";
  const Variables connect3 = {{"HOSTLAYER_URL_CONNECT_TIMEOUT", "3"},
                              {"HOSTLAYER_URL_STALL_TIMEOUT", "1"}};
  const Variables stall1 = {{"HOSTLAYER_URL_STALL_TIMEOUT", "1"}};
  const Case cases[] = {
      {"headers and ten bytes, then nothing", server.Url("/stalled"), stall1, RC_SYSTEM, 0.9, 4,
       stalled + "1"},
      {"megabytes in large blocks, then nothing", server.Url("/stalled-big"), stall1, RC_SYSTEM,
       0.9, 4, stalled + "1"},
      {"no response at all", silent.Url("/none"), {{"HOSTLAYER_URL_STALL_TIMEOUT", "2"}},
       RC_SYSTEM, 1.9, 5, stalled + "2"},
      {"no connection made", full.Url("/none"), {{"HOSTLAYER_URL_CONNECT_TIMEOUT", "1"}},
       RC_SYSTEM, 0.9, 4, unconnected + "1"},
      {"no connection made, a shorter stall timeout", full.Url("/none"), connect3, RC_SYSTEM, 2.9,
       8, unconnected + "3"},
      {"a TLS handshake that never ends", handshake, connect3, RC_SYSTEM, 2.9, 8,
       unconnected + "3"},
      {"a redirect to a host that makes no connection", server.Url("/to-nowhere"),
       {{"HOSTLAYER_URL_CONNECT_TIMEOUT", "3"}, {"HOSTLAYER_URL_STALL_TIMEOUT", "1"},
        {"HOSTLAYER_URL_FOLLOW", "1"}},
       RC_SYSTEM, 2.9, 8, unconnected + "3"},
      {"a followed redirect whose body never comes", server.Url("/moved-stalled"),
       {{"HOSTLAYER_URL_STALL_TIMEOUT", "1"}, {"HOSTLAYER_URL_FOLLOW", "1"}}, RC_SYSTEM, 0.9, 4,
       stalled + "1"},
      {"a byte every half second", server.Url("/trickle"), stall1, RC_OK, 2.5, 10, ""},
      {"headers a line at a time", server.Url("/slow-head"), stall1, RC_OK, 3, 15, ""},
      {"102 Processing every 0.8 s", server.Url("/processing"), stall1, RC_OK, 3, 15, ""},
  };
  for (const Case &test : cases) {
    SCOPED_TRACE(test.what);
    Outcome outcome = OpenWith(test.variables, test.url);
    EXPECT_EQ(outcome.result, test.result) << outcome.trace;
    EXPECT_GE(outcome.seconds, test.atLeast);
    EXPECT_LE(outcome.seconds, test.atMost);
    if (test.result == RC_OK) {
      EXPECT_EQ(outcome.body, six);
    } else {
      EXPECT_NE(outcome.trace.find(test.reason), std::string::npos) << outcome.trace;
    }
  }
}

// A name that no server answers for is bounded by the connect timeout too,
// not by the system resolver's own limits (here 5 s, twice). Made in a
// child of its own: a mount namespace where /etc/resolv.conf names a server
// on 127.0.0.77 that takes every question and answers none.
TEST_F(UrlSettingsTest, TheConnectTimeoutCoversNameResolution) {
  if (geteuid() != 0) GTEST_SKIP() << "a mount namespace and port 53 need root";
  const std::string resolv = dir_.Write("resolv.conf", "nameserver 127.0.0.77\n"
                                                      "options timeout:5 attempts:2\n");
  fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    int silent = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = inet_addr("127.0.0.77");
    address.sin_port = htons(53);
    if (unshare(CLONE_NEWNS) != 0 ||
        mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(resolv.c_str(), "/etc/resolv.conf", "none", MS_BIND, nullptr) != 0 ||
        bind(silent, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
      _exit(4);
    }
    Outcome outcome = OpenWith({{"HOSTLAYER_URL_CONNECT_TIMEOUT", "2"},
                                {"HOSTLAYER_URL_STALL_TIMEOUT", "1"}},
                               "http://nowhere.invalid/x");
    if (outcome.result != RC_SYSTEM ||
        outcome.trace.find("reason=\"no connection was made within the connect timeout\" "
                           "connect_timeout=2") == std::string::npos) {
      _exit(1);
    }
    _exit(outcome.seconds < 8 ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 4) GTEST_SKIP() << "no mount namespace or port 53 could be had";
  EXPECT_NE(WEXITSTATUS(status), 1) << "the open did not fail as a connect timeout";
  EXPECT_NE(WEXITSTATUS(status), 2) << "the open waited for the resolver past the timeout";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Redirects are followed only when asked, as many as asked, and only to
// http and https; the open line names the status and where the transfer
// ended.
TEST_F(UrlSettingsTest, RedirectsAreFollowedOnlyAsAsked) {
  HttpServer server;
  server.Serve("/a", 200, "alpha body");
  server.Serve("/302", 302, "moved body", "Location: /a\r\n");
  server.Serve("/twice", 301, "twice", "Location: /302\r\n");
  server.Serve("/loop", 302, "loop", "Location: /loop\r\n");
  const std::string secret = dir_.Write("secret", "local file");
  server.Serve("/tofile", 302, "to a file", "Location: file://" + secret + "\r\n");
  hostlayer_test::RefusedPort ftp;
  server.Serve("/toftp", 302, "to ftp", "Location: ftp://127.0.0.1:" + std::to_string(ftp.Port()) +
                                            "/x\r\n");
  ASSERT_TRUE(server.Start());
  struct Case {
    const char *follow;
    const char *path;
    ResultCode result;
    std::string body;
    std::string openLine;  // the tail of the transfer's open line, or of its failure line
  };
  // libcurl's code for a scheme it may not use.
  const std::string refused = "curl=1 reason=\"Protocol \\\"";
  const Case cases[] = {
      {nullptr, "/302", RC_OK, "moved body", "status=302 effective=\"" + server.Url("/302") + "\""},
      {"0", "/302", RC_OK, "moved body", "status=302 effective=\"" + server.Url("/302") + "\""},
      {"1", "/302", RC_OK, "alpha body", "status=200 effective=\"" + server.Url("/a") + "\""},
      {"2", "/twice", RC_OK, "alpha body", "status=200 effective=\"" + server.Url("/a") + "\""},
      {"1", "/twice", RC_SYSTEM, "", ""},  // more redirects than allowed
      {"20", "/loop", RC_SYSTEM, "", ""},
      {"5", "/tofile", RC_SYSTEM, "", refused + "file\\\" not supported"},
      {"5", "/toftp", RC_SYSTEM, "", refused + "ftp\\\" not supported"},
  };
  for (const Case &test : cases) {
    SCOPED_TRACE(testing::Message() << (test.follow ? test.follow : "unset") << " " << test.path);
    Outcome outcome = OpenWith({{"HOSTLAYER_URL_FOLLOW", test.follow}}, server.Url(test.path));
    EXPECT_EQ(outcome.result, test.result) << outcome.trace;
    EXPECT_EQ(outcome.body, test.body);
    std::string line = "hostlayer trace: hostlayer_urlstream_Open " +
                       std::string(test.result == RC_OK ? "open" : "RC_SYSTEM") + " url=\"" +
                       server.Url(test.path) + "\" " + test.openLine;
    EXPECT_NE(outcome.trace.find(line), std::string::npos) << line << "\n" << outcome.trace;
  }
  EXPECT_EQ(server.Requests("/loop"), 21);
  EXPECT_EQ(server.Requests("/tofile"), 1);
}

// A transfer that starts on https follows redirects to https only: one to
// http fails and says why, and the clear-text server is never asked.
TEST_F(UrlSettingsTest, AnHttpsTransferIsNeverDowngraded) {
  hostlayer_test::TlsServer tls(hostlayer_test::TlsServer::kResponses);
  if (!tls.Available()) GTEST_SKIP() << "no TLS server: " << tls.WhyNot();
  HttpServer plain;
  plain.Serve("/a", 200, "in clear text");
  ASSERT_TRUE(plain.Start());
  tls.Put("page", "HTTP/1.0 200 OK\r\n\r\nover TLS");
  tls.Put("to-http", "HTTP/1.0 302 Found\r\nLocation: " + plain.Url("/a") + "\r\n\r\nmoved");
  tls.Put("to-https", "HTTP/1.0 302 Found\r\nLocation: " + tls.Url("page") + "\r\n\r\nmoved");
  tls.Put("via-https", "HTTP/1.0 302 Found\r\nLocation: " + tls.Url("to-http") + "\r\n\r\nmoved");
  const std::string caFile = tls.CaFile();
  struct Case {
    const char *follow;
    const char *name;
    ResultCode result;
    std::string body;
  };
  const Case cases[] = {
      {"5", "to-http", RC_SYSTEM, ""},
      {"5", "to-https", RC_OK, "over TLS"},
      {"5", "via-https", RC_SYSTEM, ""},  // the second redirect downgrades
      {"0", "to-http", RC_OK, "moved"},  // not followed: the 3xx body is the content
  };
  for (const Case &test : cases) {
    SCOPED_TRACE(testing::Message() << test.follow << " " << test.name);
    Outcome outcome = OpenWith(
        {{"HOSTLAYER_URL_FOLLOW", test.follow}, {"HOSTLAYER_URL_CA_FILE", caFile.c_str()}},
        tls.Url(test.name));
    EXPECT_EQ(outcome.result, test.result) << outcome.trace;
    EXPECT_EQ(outcome.body, test.body);
    if (test.result != RC_OK) {
      EXPECT_NE(outcome.trace.find("reason=\"a redirect from https may lead only to https, so the "
                                   "transfer is never downgraded: "),
                std::string::npos)
          << outcome.trace;
    }
  }
  EXPECT_EQ(plain.Requests("/a"), 0);
}

// A body larger than the bound fails, whether its size is announced or only
// reached, and the failure names the bound; a body of exactly the bound is
// content. A bound may be written with a binary suffix.
TEST_F(UrlSettingsTest, ABodyLargerThanTheBoundFails) {
  HttpServer server;
  server.ServeGenerated("/sized", 1000);
  server.ServeWithoutLength("/unsized", 1000);
  server.ServeWithoutLength("/unsized-big", 20u << 20);
  server.ServeGenerated("/64m", 64u << 20);
  server.ServeGenerated("/65m", 65u << 20);
  server.ServeWithoutLength("/65m-unsized", 65u << 20);
  const std::string moved(2000, 'm');
  server.Serve("/moved", 302, moved, "Location: /sized\r\n");
  server.Serve("/moved-unsized", 302, moved, "Location: /unsized\r\n");
  ASSERT_TRUE(server.Start());
  struct Case {
    const char *bound;
    const char *path;
    ResultCode result;
    uint32_t size;          // of the content, or the bound named by the failure
    const char *follow = nullptr;
  };
  const Case cases[] = {
      {nullptr, "/unsized", RC_OK, 1000},  {"1000", "/sized", RC_OK, 1000},
      {"999", "/sized", RC_SYSTEM, 999},   {"1000", "/unsized", RC_OK, 1000},
      {"999", "/unsized", RC_SYSTEM, 999}, {"65536", "/unsized-big", RC_SYSTEM, 65536},
      {"1K", "/sized", RC_OK, 1000},       {"64M", "/64m", RC_OK, 64u << 20},
      {"64M", "/65m", RC_SYSTEM, 64u << 20}, {"64M", "/65m-unsized", RC_SYSTEM, 64u << 20},
      // Where redirects are followed, a redirect's own body is never
      // content: only where it leads is held to the bound.
      {"1000", "/moved", RC_OK, 1000, "1"},       {"999", "/moved", RC_SYSTEM, 999, "1"},
      {"999", "/moved-unsized", RC_SYSTEM, 999, "1"}, {"999", "/sized", RC_SYSTEM, 999, "1"},
  };
  for (const Case &test : cases) {
    SCOPED_TRACE(testing::Message() << (test.bound ? test.bound : "unset") << " " << test.path
                                    << (test.follow ? " followed" : ""));
    Outcome outcome = OpenWith(
        {{"HOSTLAYER_URL_MAX_BYTES", test.bound}, {"HOSTLAYER_URL_FOLLOW", test.follow}},
        server.Url(test.path));
    EXPECT_EQ(outcome.result, test.result) << outcome.trace.substr(0, 2000);
    if (test.result == RC_OK) {
      EXPECT_EQ(outcome.body.size(), test.size);
      EXPECT_TRUE(outcome.body == HttpServer::Pattern(test.size));
    } else {
      EXPECT_NE(outcome.trace.find("reason=\"the body is larger than the largest allowed\" "
                                   "max_bytes=" + std::to_string(test.size)),
                std::string::npos)
          << outcome.trace;
    }
  }
}

// A bound that cannot be read lifts nothing: every URL open of the class is
// refused, naming the setting, and no transfer is made.
TEST_F(UrlSettingsTest, ABoundThatCannotBeReadRefusesEveryOpen) {
  HttpServer server;
  server.ServeGenerated("/sized", 1000);
  ASSERT_TRUE(server.Start());
  const std::string page = "file://" + dir_.Write("page", "p");
  for (const char *bound : {"abc", "0x10", "-1", "", "64MB", "5G"}) {
    for (const std::string &url : {server.Url("/sized"), page}) {
      SCOPED_TRACE(testing::Message() << "\"" << bound << "\" " << url);
      Outcome outcome = OpenWith({{"HOSTLAYER_URL_MAX_BYTES", bound}}, url);
      EXPECT_EQ(outcome.result, RC_SYSTEM);
      EXPECT_NE(outcome.trace.find("hostlayer_urlstream_Open RC_SYSTEM url=\"" + url +
                                   "\" setting=\"HOSTLAYER_URL_MAX_BYTES\" reason=\"the "
                                   "setting's value cannot be read, so no URL is opened"),
                std::string::npos)
          << outcome.trace;
    }
  }
  EXPECT_EQ(server.TotalRequests(), 0);
}

// A figure of /proc/self/status in bytes ("VmRSS", "VmHWM"), or -1.
long long MemoryFigure(const char *name) {
  FILE *file = fopen("/proc/self/status", "r");
  if (file == nullptr) return -1;
  char line[256];
  long long kib = -1;
  const size_t length = strlen(name);
  while (fgets(line, sizeof line, file) != nullptr) {
    if (strncmp(line, name, length) == 0 && line[length] == ':' &&
        sscanf(line + length + 1, "%lld", &kib) == 1) {
      break;
    }
  }
  fclose(file);
  return kib < 0 ? -1 : kib * 1024;
}

// Resets the kernel's mark of this process's peak resident memory to what
// it holds now (clear_refs), and gives that, or -1 where it cannot be.
long long ResetPeakMemory() {
  FILE *file = fopen("/proc/self/clear_refs", "w");
  if (file == nullptr) return -1;
  bool reset = fputs("5", file) >= 0;
  if (fclose(file) != 0 || !reset) return -1;
  return MemoryFigure("VmRSS");
}

// A response that announces more than any content can hold fails at its
// headers, without taking its body into memory; the failure names the
// bound that held.
TEST_F(UrlSettingsTest, ALengthLargerThanAnyContentFailsAtTheHeaders) {
  HttpServer server;
  server.ServeTruncated("/4g", 1ull << 32, 1u << 20, HttpServer::Ending::kClose);
  ASSERT_TRUE(server.Start());
  const std::string trace = dir_ / "trace.log";
  const std::string reason = sizeof(void *) == 4
                                 ? "the body is larger than the largest block this platform's "
                                   "heap can give\" max_bytes=2147352576"
                                 : "the body is larger than the largest content a 32-bit size can "
                                   "hold\" max_bytes=4294967295";
  // In a child of its own, so that its peak memory is its own.
  fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    long long base = ResetPeakMemory();
    if (base < 0) _exit(3);
    Outcome outcome = OpenWith({}, server.Url("/4g"));
    if (outcome.result != RC_SYSTEM || outcome.trace.find(reason) == std::string::npos) _exit(1);
    // With redirects followed, the layer's own check at the headers holds.
    outcome = OpenWith({{"HOSTLAYER_URL_FOLLOW", "1"}}, server.Url("/4g"));
    long long peak = MemoryFigure("VmHWM");
    if (outcome.result != RC_SYSTEM || outcome.trace.find(reason) == std::string::npos) _exit(1);
    _exit(peak >= 0 && peak - base < (64ll << 20) ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "the kernel's peak memory mark cannot be reset";
  EXPECT_NE(WEXITSTATUS(status), 1) << "the open did not fail at the headers naming: " << reason;
  EXPECT_NE(WEXITSTATUS(status), 2) << "the open took 64 MiB or more of memory more";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Where the heap gives no block of 2 GiB (a 32-bit process), a body without
// a length that grows past 1 GiB is still taken whole, and the refused room
// ahead of it is traced once, not once a block.
TEST_F(UrlSettingsTest, ARefusedRoomIsTracedOnceATransfer) {
  if (sizeof(void *) != 4) GTEST_SKIP() << "only a 32-bit heap refuses blocks near 2 GiB";
  constexpr uint64_t kBody = (1u << 30) + (64u << 20);
  FILE *info = fopen("/proc/meminfo", "r");
  long long availableKib = 0;
  char line[256];
  while (info != nullptr && fgets(line, sizeof line, info) != nullptr) {
    if (sscanf(line, "MemAvailable: %lld kB", &availableKib) == 1) break;
  }
  if (info != nullptr) fclose(info);
  if (availableKib < (4ll << 20)) GTEST_SKIP() << "fewer than 4 GiB of memory are free here";
  HttpServer server;
  server.ServeWithoutLength("/big", kBody);
  ASSERT_TRUE(server.Start());
  const std::string trace = dir_ / "trace.log";
  ScopedVariables scoped(Variables{{"HOSTLAYER_TRACE", trace.c_str()}});
  UrlStreamClass *urlClass = nullptr;
  ASSERT_EQ(hostlayer_urlstream_Initialize(nullptr, &urlClass), RC_OK);
  UrlReader *reader = nullptr;
  ResultCode result = hostlayer_urlstream_Open(urlClass, server.Url("/big").c_str(), &reader);
  uint32_t size = result == RC_OK ? hostlayer_urlstream_GetSize(reader) : 0;
  hostlayer_urlstream_Close(reader);
  hostlayer_urlstream_Uninitialize(urlClass);
  std::string traced;
  hostlayer_test::ReadWholeFile(trace, &traced);
  size_t refusals = 0;
  for (size_t at = traced.find("hostlayer_heap_Realloc"); at != std::string::npos;
       at = traced.find("hostlayer_heap_Realloc", at + 1)) {
    ++refusals;
  }
  if (result == RC_OUT_OF_MEMORY || result == RC_SYSTEM) {
    EXPECT_LE(refusals, 2u) << traced.substr(0, 2000);
    GTEST_SKIP() << "the address space of this process could not hold the body";
  }
  EXPECT_EQ(result, RC_OK);
  EXPECT_EQ(size, kBody);
  EXPECT_LE(refusals, 1u) << traced.substr(0, 2000);
}

// A proxy of the test's own answers every request itself. Unset, the
// setting leaves the proxy variables of the environment in force; set, its
// proxy is used; empty, no proxy is, whatever the environment says.
TEST_F(UrlSettingsTest, TheProxySettingDecidesWhereTransfersGo) {
  HttpServer origin;
  origin.Serve("/a", 200, "from the origin");
  ASSERT_TRUE(origin.Start());
  HttpServer proxy;
  proxy.Serve(origin.Url("/a"), 200, "from the proxy");
  ASSERT_TRUE(proxy.Start());
  const std::string proxyUrl = proxy.Url("");
  const std::string bareProxy = proxyUrl.substr(strlen("http://"));
  struct Case {
    const char *what;
    Variables variables;
    std::string body;
  };
  const Case cases[] = {
      {"http_proxy obeyed while the setting is unset", {{"http_proxy", proxyUrl.c_str()}},
       "from the proxy"},
      {"the setting's proxy", {{"HOSTLAYER_URL_PROXY", proxyUrl.c_str()}}, "from the proxy"},
      {"the setting's proxy, whatever no_proxy says",
       {{"HOSTLAYER_URL_PROXY", proxyUrl.c_str()}, {"no_proxy", "127.0.0.1,localhost,*"}},
       "from the proxy"},
      {"the setting's proxy without a scheme", {{"HOSTLAYER_URL_PROXY", bareProxy.c_str()}},
       "from the proxy"},
      {"empty: no proxy", {{"http_proxy", proxyUrl.c_str()}, {"HOSTLAYER_URL_PROXY", ""}},
       "from the origin"},
      {"nothing set", {}, "from the origin"},
  };
  int viaProxy = 0;
  for (const Case &test : cases) {
    SCOPED_TRACE(test.what);
    Outcome outcome = OpenWith(test.variables, origin.Url("/a"));
    EXPECT_EQ(outcome.result, RC_OK) << outcome.trace;
    EXPECT_EQ(outcome.body, test.body);
    if (test.body == "from the proxy") ++viaProxy;
  }
  EXPECT_EQ(proxy.Requests(origin.Url("/a")), viaProxy);
  EXPECT_EQ(origin.Requests("/a"), static_cast<int>(sizeof cases / sizeof cases[0]) - viaProxy);
}

// A server whose certificate comes from a CA of the test's own is trusted
// only through the CA settings.
TEST_F(UrlSettingsTest, APrivateCaIsTrustedOnlyThroughTheCaSettings) {
  hostlayer_test::TlsServer tls;
  if (!tls.Available()) GTEST_SKIP() << "no TLS server: " << tls.WhyNot();
  tls.Put("page", "over TLS");
  const std::string caFile = tls.CaFile(), caPath = tls.CaPath();
  const std::string missing = dir_ / "missing.pem";
  struct Case {
    const char *what;
    Variables variables;
    ResultCode result;
  };
  const Case cases[] = {
      {"the system's store only", {}, RC_SYSTEM},
      {"the CA file", {{"HOSTLAYER_URL_CA_FILE", caFile.c_str()}}, RC_OK},
      {"the CA directory", {{"HOSTLAYER_URL_CA_PATH", caPath.c_str()}}, RC_OK},
      {"a CA file that is not there", {{"HOSTLAYER_URL_CA_FILE", missing.c_str()}}, RC_SYSTEM},
  };
  for (const Case &test : cases) {
    SCOPED_TRACE(test.what);
    Outcome outcome = OpenWith(test.variables, tls.Url("page"));
    EXPECT_EQ(outcome.result, test.result) << outcome.trace;
    EXPECT_EQ(outcome.body, test.result == RC_OK ? "over TLS" : "");
  }
}

// A file:// URL that names no regular file fails at once, before a
// transfer could wait for a FIFO's writer or read a device without end;
// its path is read as libcurl reads it (percent-decoded, after a host).
TEST_F(UrlSettingsTest, ALocalUrlOfNoRegularFileFailsAtOnce) {
  const std::string fifo = dir_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string directory = dir_.MakeDir("directory");
  struct Case {
    std::string url;
    const char *reason;
  };
  const Case cases[] = {
      {"file://" + fifo, "the path names a FIFO, not a regular file"},
      {"file://localhost" + (dir_ / "fi%66o"), "the path names a FIFO, not a regular file"},
      {"file://" + fifo + "?query", "the path names a FIFO, not a regular file"},
      {"file://" + directory, "the path names a directory, not a regular file"},
      {"file:///dev/zero", "the path names a device, not a regular file"},
  };
  // A transfer that waits for a writer or reads without end is cut here.
  alarm(20);
  for (const Case &test : cases) {
    SCOPED_TRACE(test.url);
    Outcome outcome = OpenWith({}, test.url);
    EXPECT_EQ(outcome.result, RC_SYSTEM);
    EXPECT_NE(outcome.trace.find("reason=\"" + std::string(test.reason) + "\""),
              std::string::npos)
        << outcome.trace;
  }
  alarm(0);
}

// libcurl's own account of a failure is on the line, with what to do where
// it does not say it: a URL with a space is malformed until it is encoded.
TEST_F(UrlSettingsTest, AFailureSaysWhatLibcurlSaysAndWhatToDo) {
  const std::string spaced = dir_.Write("a b", "spaced");
  const std::string encoded = "file://" + (dir_ / "a%20b");
  struct Case {
    std::string url;
    ResultCode result;
    std::string reason;
  };
  const Case cases[] = {
      {"file://" + spaced, RC_SYSTEM,
       "curl=3 reason=\"URL using bad/illegal format or missing URL; characters such as spaces "
       "must be percent-encoded (%20)\""},
      {encoded, RC_OK, ""},
      {"file://" + (dir_ / "missing"), RC_SYSTEM, "curl=37 reason=\"Couldn't open file "},
  };
  for (const Case &test : cases) {
    SCOPED_TRACE(test.url);
    Outcome outcome = OpenWith({}, test.url);
    EXPECT_EQ(outcome.result, test.result) << outcome.trace;
    if (test.result == RC_OK) {
      EXPECT_EQ(outcome.body, "spaced");
    } else {
      EXPECT_NE(outcome.trace.find(test.reason), std::string::npos) << outcome.trace;
    }
  }
}

// Every request names the layer and the version it was built as.
TEST_F(UrlSettingsTest, RequestsCarryTheLayersUserAgent) {
  HttpServer server;
  server.ServeRequestHead("/head");
  ASSERT_TRUE(server.Start());
  Outcome outcome = OpenWith({}, server.Url("/head"));
  ASSERT_EQ(outcome.result, RC_OK) << outcome.trace;
  EXPECT_NE(outcome.body.find("\r\nUser-Agent: hostlayer/" HOSTLAYER_PROJECT_VERSION "\r\n"),
            std::string::npos)
      << outcome.body;
}

// Every setting set: the class and a download that follows a redirect
// release all when any allocation fails, and a refused option is an
// allocation or system failure like the others.
TEST_F(UrlSettingsTest, EverySettingSetAllocationFailuresReleaseAll) {
  REQUIRE_ALLOCATION_CONTROL();
  HttpServer server;
  server.ServeGenerated("/k1000", 1000);
  server.Serve("/302", 302, "moved", "Location: /k1000\r\n");
  ASSERT_TRUE(server.Start());
  const std::string caFile = dir_.Write("ca.pem", "");
  const std::string caPath = dir_.MakeDir("anchors");
  ScopedVariables every({{"HOSTLAYER_URL_CONNECT_TIMEOUT", "5"},
                         {"HOSTLAYER_URL_STALL_TIMEOUT", "5"},
                         {"HOSTLAYER_URL_FOLLOW", "2"},
                         {"HOSTLAYER_URL_MAX_BYTES", "100000"},
                         {"HOSTLAYER_URL_CA_FILE", caFile.c_str()},
                         {"HOSTLAYER_URL_CA_PATH", caPath.c_str()},
                         {"HOSTLAYER_URL_PROXY", ""}});
  EXPECT_GE(url_test::SweepInitialize().points, 5);
  EXPECT_GE(url_test::SweepOpen(server.Url("/302"), HttpServer::Pattern(1000)).succeeded, 1);
}

}  // namespace
