// A small HTTP/1.1 server on 127.0.0.1 for tests that download.
//
// The server runs in a forked child process, so its allocations never enter
// a test's allocation counts or injected failures. Routes are set before
// Start; each request is served on its own connection ("Connection: close")
// by a short-lived process of its own, so slow or large responses do not hold
// up other clients. Request counts live in shared memory, so a test can prove
// that an open made no transfer. The destructor stops and reaps the server.
//
//   HttpServer server;
//   server.Serve("/a", 200, "body");
//   server.ServeGenerated("/big", 8 << 20);
//   ASSERT_TRUE(server.Start());
//   ... download server.Url("/a") ...
//   EXPECT_EQ(server.Requests("/a"), 1);
//
// A request for a path without a route gets 404 with an empty body. A
// route's path may be a whole URL ("http://127.0.0.1:8080/a"): a client that
// takes the server for its proxy asks for that, so the server answers in
// place of the proxy.
//
// Every test process that links this helper starts with the proxy variables
// of the environment (http_proxy, https_proxy, all_proxy, no_proxy, in both
// cases) cleared, so that its transfers to 127.0.0.1 go where the test means
// them to whatever the shell around it says.
#ifndef HOSTLAYER_TESTS_SUPPORT_HTTP_SERVER_H_
#define HOSTLAYER_TESTS_SUPPORT_HTTP_SERVER_H_

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace hostlayer_test {

class HttpServer {
 public:
  // How a truncated response ends after its last byte.
  enum class Ending {
    kClose,  // an orderly close: the client sees the body end early
    kReset,  // SO_LINGER 0: the client sees a connection reset
  };

  HttpServer() = default;
  ~HttpServer();
  HttpServer(const HttpServer &) = delete;
  HttpServer &operator=(const HttpServer &) = delete;

  // A response with the given status and body (empty is allowed) under the
  // request target path ("/a", "/a?b"). headers are extra header lines, each
  // ending in "\r\n", e.g. "Location: /elsewhere\r\n".
  void Serve(const std::string &path, int status, const std::string &body,
             const std::string &headers = "");
  // A 200 response of size bytes of the pattern (PatternByte), made on the
  // fly: large bodies need no stored copy.
  void ServeGenerated(const std::string &path, uint64_t size);
  // A 200 response that announces a Content-Length of announced bytes of the
  // pattern but sends only the first sent of them, then ends the connection.
  // With sent larger than announced, it sends more than it announces.
  void ServeTruncated(const std::string &path, uint64_t announced, uint64_t sent, Ending ending);

  // A 200 response that announces sent + 1 bytes of the pattern, sends the
  // first sent of them and then nothing more, holding the connection open
  // for 30 s before it closes it.
  void ServeStalled(const std::string &path, uint64_t sent);
  // A 302 to location that announces a body of one byte and sends none, on
  // a connection it does not say it closes (so a client that follows reads
  // the body first), holding it open for 30 s.
  void ServeStalledRedirect(const std::string &path, const std::string &location);
  // A 200 response of size bytes of the pattern, one byte every intervalMs
  // milliseconds.
  void ServeTrickled(const std::string &path, uint64_t size, uint32_t intervalMs);
  // A 200 response of size bytes of the pattern without a Content-Length:
  // the end of the connection ends the body.
  void ServeWithoutLength(const std::string &path, uint64_t size);

  // The route of path (added before) answers only once OpenGate is called:
  // each of its requests is counted at once, then held (at most 30 s), so a
  // test can know clients are waiting for the response before it comes.
  void HoldUntilGateOpens(const std::string &path);
  // Lets every held request and every later one of a held route be answered.
  void OpenGate();
  // A 200 response of body whose head comes slowly: with interim 0, the
  // head (eight lines) a line every intervalMs milliseconds; else
  // interim "102 Processing" responses, one every intervalMs, before it.
  void ServeSlowHead(const std::string &path, const std::string &body, uint32_t interim,
                     uint32_t intervalMs);
  // A 200 response whose body is the head of the request, as it came.
  void ServeRequestHead(const std::string &path);

  // Listens on an ephemeral port and starts serving. False when the socket,
  // the shared memory or the fork fails. Routes added later are not served.
  bool Start();
  // Stops the server (also done by the destructor). Counts stay readable.
  void Stop();

  uint16_t Port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by path.
  std::string Url(const std::string &path) const;
  // Requests received so far for a routed path (0 for any other path), and
  // for all paths, routed or not.
  int Requests(const std::string &path) const;
  int TotalRequests() const;

  // The byte at index of generated and truncated bodies. The pattern does
  // not repeat at any power of two, so a block delivered twice, dropped or
  // out of place shows.
  static unsigned char PatternByte(uint64_t index);
  // The first size bytes of the pattern.
  static std::string Pattern(uint64_t size);

 private:
  enum class Kind {
    kFixed,
    kGenerated,
    kTruncated,
    kStalled,
    kTrickled,
    kWithoutLength,
    kSlowHead,
    kRequestHead,
  };
  struct Route {
    std::string path;
    Kind kind;
    int status;
    std::string body;
    std::string headers;
    uint64_t announced;
    uint64_t sent;
    Ending ending;
    uint32_t intervalMs = 0;
    uint32_t interim = 0;
    bool held = false;
    bool keptOpen = false;  // no "Connection: close" in the head
  };

  void ServeForever(int listener) const;
  void HandleConnection(int connection) const;
  void SendPattern(int connection, const Route &route) const;
  const Route *FindRoute(const char *target, size_t length, int *outSlot) const;

  std::vector<Route> routes_;
  std::vector<unsigned char> pattern_;  // two periods, so any window is contiguous
  pid_t child_ = -1;
  uint16_t port_ = 0;
  int *counts_ = nullptr;  // shared: one slot per route, the unrouted slot, the gate
  size_t countsBytes_ = 0;
};

// A port on 127.0.0.1 where nobody listens: a connection to it is refused.
// The port stays bound (without listening) while the object lives, so no
// other program takes it meanwhile.
class RefusedPort {
 public:
  RefusedPort();
  ~RefusedPort();
  RefusedPort(const RefusedPort &) = delete;
  RefusedPort &operator=(const RefusedPort &) = delete;

  uint16_t Port() const { return port_; }
  std::string Url(const std::string &path) const;

 private:
  int socket_ = -1;
  uint16_t port_ = 0;
};

}  // namespace hostlayer_test

#endif  // HOSTLAYER_TESTS_SUPPORT_HTTP_SERVER_H_
