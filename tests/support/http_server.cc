/*
 * Answers HTTP requests on loopback with scripted good and faulty responses, from processes forked
 * off the test. The Serve calls append routes; Start builds the pattern, maps the counters and
 * forks, and the child works from its own copy of the routes, so they must be complete by then.
 * ServeForever forks a handler per connection, which reads the request head, finds the route,
 * counts the request, waits at the gate if held, and sends what the route's kind asks. After the
 * fork, test and server share just the counter array, which carries counts out and the gate's
 * opening in.
 */
#include "support/http_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/alloc_control.h"

namespace hostlayer_test {
namespace {

// A prime period: no power-of-two shift of the pattern matches it.
constexpr uint64_t kPatternPeriod = 65521;

// Mixes the index by wrapping 32-bit multiplications and takes the top byte, so neighbouring
// indexes give unrelated-looking bytes, yet the same ones in every process.
unsigned char PeriodByte(uint32_t index) {
  uint32_t x = index * 2654435761u;
  x ^= x >> 15;
  x *= 2246822519u;
  return static_cast<unsigned char>(x >> 24);
}

// Loops because send may take just part of the data. MSG_NOSIGNAL turns a client that has gone
// into a false return instead of a SIGPIPE; a length of 0 succeeds without a call.
bool SendAll(int connection, const void *data, size_t length) {
  const char *bytes = static_cast<const char *>(data);
  while (length > 0) {
    ssize_t sent = send(connection, bytes, length, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes += sent;
    length -= static_cast<size_t>(sent);
  }
  return true;
}

// Reads until the end of the request head; false on EOF, error or a head
// too large for the buffer.
bool ReadHead(int connection, char *buffer, size_t capacity, size_t *outLength) {
  size_t length = 0;
  // One byte stays reserved for the terminator that strstr needs, so a buffer of 16384 holds at
  // most 16383 bytes of request.
  while (length + 1 < capacity) {
    ssize_t got = recv(connection, buffer + length, capacity - 1 - length, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    length += static_cast<size_t>(got);
    buffer[length] = '\0';
    if (strstr(buffer, "\r\n\r\n") != nullptr) {
      *outLength = length;
      return true;
    }
  }
  return false;
}

// The process ends when its parent does (a killed server takes its
// connection handlers along).
void DieWithParent(pid_t parent) {
  // The signal is asked for before the parent is checked: a parent that died before the prctl
  // sends no signal, but getppid then no longer matches.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(0);
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// Binds a TCP socket to 127.0.0.1 at an ephemeral port; -1 on failure.
int BindLoopback(uint16_t *outPort) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Port 0 lets the kernel choose a free port, which getsockname then reads back into the same
  // address.
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
    close(fd);
    return -1;
  }
  *outPort = ntohs(address.sin_port);
  return fd;
}

// The proxy variables that libcurl obeys, cleared before any test runs.
struct ProxyVariablesCleared {
  ProxyVariablesCleared() {
    const char *const names[] = {"http_proxy", "https_proxy", "all_proxy", "no_proxy",
                                 "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"};
    for (const char *name : names) unsetenv(name);
  }
};
const ProxyVariablesCleared kProxyVariablesCleared;

}  // namespace

HttpServer::~HttpServer() {
  Stop();
  if (counts_ != nullptr) munmap(counts_, countsBytes_);
}

void HttpServer::Serve(const std::string &path, int status, const std::string &body,
                       const std::string &headers) {
  routes_.push_back({path, Kind::kFixed, status, body, headers, body.size(), body.size(),
                     Ending::kClose});
}

void HttpServer::ServeGenerated(const std::string &path, uint64_t size) {
  routes_.push_back({path, Kind::kGenerated, 200, "", "", size, size, Ending::kClose});
}

void HttpServer::ServeTruncated(const std::string &path, uint64_t announced, uint64_t sent,
                                Ending ending) {
  routes_.push_back({path, Kind::kTruncated, 200, "", "", announced, sent, ending});
}

void HttpServer::ServeStalled(const std::string &path, uint64_t sent) {
  // Announcing one byte more than is sent keeps the client waiting: with sent 10 it is promised 11
  // bytes and gets 10.
  routes_.push_back({path, Kind::kStalled, 200, "", "", sent + 1, sent, Ending::kClose});
}

void HttpServer::ServeStalledRedirect(const std::string &path, const std::string &location) {
  // Announced 1 and sent 0 make SendPattern return at once, so the client gets the head and then
  // waits for a body byte.
  Route route = {path, Kind::kStalled, 302, "", "Location: " + location + "\r\n", 1, 0,
                 Ending::kClose};
  route.keptOpen = true;
  routes_.push_back(route);
}

void HttpServer::ServeTrickled(const std::string &path, uint64_t size, uint32_t intervalMs) {
  routes_.push_back({path, Kind::kTrickled, 200, "", "", size, size, Ending::kClose, intervalMs});
}

void HttpServer::ServeWithoutLength(const std::string &path, uint64_t size) {
  routes_.push_back({path, Kind::kWithoutLength, 200, "", "", size, size, Ending::kClose});
}

void HttpServer::HoldUntilGateOpens(const std::string &path) {
  // Marks just the routes already in the list, and must run before Start, since the child sees the
  // flag through its copy of the routes.
  for (Route &route : routes_) {
    if (route.path == path) route.held = true;
  }
}

void HttpServer::OpenGate() {
  // The gate is the last slot: with 3 routes, slots 0 to 2 count them, slot 3 counts unrouted
  // requests and slot 4 is the gate. Both processes derive this from routes_.size(), so the list
  // must not grow after Start. Before Start there is no array and the call does nothing.
  if (counts_ != nullptr) __atomic_store_n(&counts_[routes_.size() + 1], 1, __ATOMIC_SEQ_CST);
}

void HttpServer::ServeSlowHead(const std::string &path, const std::string &body,
                               uint32_t interim, uint32_t intervalMs) {
  // Enough lines for a head that takes a while.
  std::string headers = interim != 0 ? "" : "X-Line: 1\r\nX-Line: 2\r\nX-Line: 3\r\nX-Line: 4\r\n";
  routes_.push_back({path, Kind::kSlowHead, 200, body, headers, body.size(), body.size(),
                     Ending::kClose, intervalMs, interim});
}

void HttpServer::ServeRequestHead(const std::string &path) {
  // The zero sizes are not used for this kind: HandleConnection announces and sends the length of
  // the head it received.
  routes_.push_back({path, Kind::kRequestHead, 200, "", "", 0, 0, Ending::kClose});
}

unsigned char HttpServer::PatternByte(uint64_t index) {
  // The remainder is taken before narrowing, so 64-bit indexes are fine: index 65521 gives the
  // same byte as index 0.
  return PeriodByte(static_cast<uint32_t>(index % kPatternPeriod));
}

std::string HttpServer::Pattern(uint64_t size) {
  std::string bytes(static_cast<size_t>(size), '\0');
  for (uint64_t i = 0; i < size; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>(PatternByte(i));
  return bytes;
}

std::string HttpServer::Url(const std::string &path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

int HttpServer::Requests(const std::string &path) const {
  if (counts_ == nullptr) return 0;
  // Stops at the first route with this path, as FindRoute does, so a path added twice is both
  // served and counted under its first entry.
  for (size_t i = 0; i < routes_.size(); ++i) {
    if (routes_[i].path == path) return __atomic_load_n(&counts_[i], __ATOMIC_SEQ_CST);
  }
  return 0;
}

int HttpServer::TotalRequests() const {
  if (counts_ == nullptr) return 0;
  int total = 0;
  // The bound is inclusive to take in the unrouted slot; the gate, one further, must stay out of
  // the sum.
  for (size_t i = 0; i <= routes_.size(); ++i) total += __atomic_load_n(&counts_[i], __ATOMIC_SEQ_CST);
  return total;
}

bool HttpServer::Start() {
  // An object starts once: counts_ stays mapped after Stop, so a second Start is refused, as is
  // one after a failure later than the mapping.
  if (child_ > 0 || counts_ != nullptr) return false;
  pattern_.resize(2 * kPatternPeriod);
  for (uint64_t i = 0; i < pattern_.size(); ++i) pattern_[i] = PatternByte(i);

  countsBytes_ = (routes_.size() + 2) * sizeof(int);
  // MAP_SHARED lets increments made in the handler processes reach the test; private memory would
  // be copied at the fork.
  void *shared = mmap(nullptr, countsBytes_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return false;
  counts_ = static_cast<int *>(shared);  // zero-filled by the kernel

  int listener = BindLoopback(&port_);
  if (listener < 0) return false;
  if (listen(listener, 128) != 0) {
    close(listener);
    return false;
  }
  // The socket listens before the fork, so no client can come too early.
  pid_t parent = getpid();
  fflush(nullptr);  // the child must not inherit and repeat buffered output
  child_ = fork();
  if (child_ < 0) {
    close(listener);
    return false;
  }
  if (child_ == 0) {
    DisarmAllocationFailure();
    DieWithParent(parent);
    ServeForever(listener);
    _exit(0);
  }
  // The child keeps its own copy of the listener. Closing this one means the port stops listening
  // when the server dies.
  close(listener);
  return true;
}

void HttpServer::Stop() {
  if (child_ <= 0) return;
  // Handlers still running die through the signal set in DieWithParent. The wait reaps the server,
  // and resetting child_ makes a repeated Stop harmless.
  kill(child_, SIGKILL);
  while (waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
  }
  child_ = -1;
}

void HttpServer::ServeForever(int listener) const {
  signal(SIGCHLD, SIG_IGN);  // connection handlers are reaped by the kernel
  signal(SIGPIPE, SIG_IGN);
  pid_t server = getpid();
  for (;;) {
    int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    // An interrupted accept or a client that gave up early is no reason to stop; other errors end
    // the server process.
    if (connection < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      _exit(1);
    }
    // The handler has its own copy of the connection, so the server must close its one, or the
    // handler's close would not end the response for the client.
    pid_t handler = fork();
    if (handler == 0) {
      close(listener);
      DieWithParent(server);
      HandleConnection(connection);
      _exit(0);
    }
    // Without a handler process the connection is just dropped.
    close(connection);
  }
}

const HttpServer::Route *HttpServer::FindRoute(const char *target, size_t length,
                                               int *outSlot) const {
  for (size_t i = 0; i < routes_.size(); ++i) {
    // Compares the whole target, query included: "/a" does not match "/a?b". Without a match the
    // slot is the one after the last route.
    if (routes_[i].path.size() == length && memcmp(routes_[i].path.data(), target, length) == 0) {
      *outSlot = static_cast<int>(i);
      return &routes_[i];
    }
  }
  *outSlot = static_cast<int>(routes_.size());
  return nullptr;
}

// Serves one request. Nothing here allocates: the routes and the pattern were
// made before the fork.
void HttpServer::HandleConnection(int connection) const {
  char head[16384];
  size_t headLength = 0;
  // Returning early needs no close here, as the handler process exits right after and that closes
  // the connection. The method is not looked at, so it does not change the answer.
  if (!ReadHead(connection, head, sizeof head, &headLength)) return;
  // "METHOD SP target SP version"
  const char *target = strchr(head, ' ');
  if (target == nullptr) return;
  ++target;
  const char *targetEnd = strpbrk(target, " \r\n");
  if (targetEnd == nullptr) return;
  int slot = 0;
  const Route *route = FindRoute(target, static_cast<size_t>(targetEnd - target), &slot);
  // Counted before the gate and the response, so a test can see a request that is still waiting.
  // The add is atomic because handlers run at the same time.
  __atomic_fetch_add(&counts_[slot], 1, __ATOMIC_SEQ_CST);
  if (route != nullptr && route->held) {
    // 30000 waits of 1 ms bound the hold to roughly 30 s, after which the request is answered even
    // if the gate is still shut.
    for (int waited = 0; waited < 30000; ++waited) {
      if (__atomic_load_n(&counts_[routes_.size() + 1], __ATOMIC_SEQ_CST) != 0) break;
      usleep(1000);
    }
  }

  char header[1024];
  if (route == nullptr) {
    int length = snprintf(header, sizeof header,
                          "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    SendAll(connection, header, static_cast<size_t>(length));
    close(connection);
    return;
  }
  char lengthLine[64] = "";
  uint64_t announced = route->kind == Kind::kRequestHead ? headLength : route->announced;
  if (route->kind != Kind::kWithoutLength) {
    snprintf(lengthLine, sizeof lengthLine, "Content-Length: %llu\r\n",
             static_cast<unsigned long long>(announced));
  }
  int length = snprintf(header, sizeof header,
                        "HTTP/1.1 %d Status\r\n%s%s%s\r\n", route->status, lengthLine,
                        route->keptOpen ? "" : "Connection: close\r\n", route->headers.c_str());
  // snprintf returns the length it wanted to write, so 1024 or more means the head was cut; the
  // connection then ends without an answer.
  if (length < 0 || static_cast<size_t>(length) >= sizeof header) return;
  const char kInterim[] = "HTTP/1.1 102 Processing\r\n\r\n";
  for (uint32_t i = 0; route->kind == Kind::kSlowHead && i < route->interim; ++i) {
    usleep(route->intervalMs * 1000u);
    if (!SendAll(connection, kInterim, sizeof kInterim - 1)) return;
  }
  bool trickled = route->kind == Kind::kSlowHead && route->interim == 0;
  // Sends one line per interval. For "HTTP/1.1 200 Status\r\n" the newline is at offset 20, so the
  // first piece is 21 bytes and the next starts at 21.
  for (int at = 0; trickled && at < length;) {
    usleep(route->intervalMs * 1000u);
    const char *lineEnd = static_cast<const char *>(memchr(header + at, '\n', length - at));
    int next = lineEnd != nullptr ? static_cast<int>(lineEnd - header) + 1 : length;
    if (!SendAll(connection, header + at, static_cast<size_t>(next - at))) return;
    at = next;
  }
  if (!trickled && !SendAll(connection, header, static_cast<size_t>(length))) return;

  if (route->kind == Kind::kRequestHead) {
    SendAll(connection, head, headLength);
  } else if (route->kind == Kind::kFixed || route->kind == Kind::kSlowHead) {
    SendAll(connection, route->body.data(), route->body.size());
  } else {
    SendPattern(connection, *route);
  }
  // Long past any stall timeout a test sets, but a client that never gives
  // up still sees an end (a body cut short) rather than hanging its test.
  if (route->kind == Kind::kStalled) sleep(30);
  if (route->kind == Kind::kTruncated && route->ending == Ending::kReset) {
    // Lingering on with a timeout of 0 makes close reset the connection, so it has to be set
    // before the close below.
    linger abort = {1, 0};
    setsockopt(connection, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  close(connection);
}

// The first route->sent bytes of the pattern: slices of the doubled period
// (any window of up to one period is contiguous in it), or byte by byte at
// the route's interval.
void HttpServer::SendPattern(int connection, const Route &route) const {
  uint64_t offset = 0;
  while (offset < route.sent) {
    uint64_t chunk = route.sent - offset;
    // A chunk is at most one period: sent 100000 goes out as 65521 bytes and then 34479, the
    // second again from the start of the pattern.
    if (chunk > kPatternPeriod) chunk = kPatternPeriod;
    if (route.kind == Kind::kTrickled) {
      chunk = 1;
      usleep(route.intervalMs * 1000u);
    }
    const unsigned char *from = pattern_.data() + offset % kPatternPeriod;
    if (!SendAll(connection, from, static_cast<size_t>(chunk))) return;
    offset += chunk;
  }
}

// Binds without ever calling listen, which is what gets connections refused. If binding fails,
// socket_ is -1 and port_ stays 0.
RefusedPort::RefusedPort() { socket_ = BindLoopback(&port_); }

RefusedPort::~RefusedPort() {
  if (socket_ >= 0) close(socket_);
}

std::string RefusedPort::Url(const std::string &path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace hostlayer_test
