// The stall timeout is measured here rather than by libcurl's low-speed
// check: that one averages over about five seconds, so a body that comes a
// byte every seven seconds counts as 0 bytes a second and is cut, where the
// rule is that a transfer which keeps delivering is never cut. Its clock
// starts once the connection (and its TLS) is up, so that the connect
// timeout alone bounds the making of a connection, and every byte from the
// server moves it: libcurl's count of the body alone misses headers that
// come slowly and interim responses (102 Processing) sent while the server
// works.
#include "url/transfer_watch.h"

#include <string.h>
#include <strings.h>

#include "core/monotonic_clock.h"

namespace hostlayer {
namespace {

bool AtLeastSecondsApart(int64_t fromNs, int64_t toNs, uint32_t seconds) {
  return toNs - fromNs >= static_cast<int64_t>(seconds) * 1000000000;
}

// The body's length as the response announced it, or -1: none (a body that
// ends with its connection, a chunked one) or a libcurl too old to say.
int64_t AnnouncedLength(CURL *curl) {
  curl_off_t length = -1;
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) return -1;
  return length;
}

// Whether libcurl says the connection of the transfer is up: connected,
// and for https its handshake done.
bool ConnectionUp(const TransferWatch &watch) {
  curl_off_t microseconds = 0;
  CURLINFO info = watch.secure ? CURLINFO_APPCONNECT_TIME_T : CURLINFO_CONNECT_TIME_T;
  return curl_easy_getinfo(watch.curl, info, &microseconds) == CURLE_OK && microseconds > 0;
}

void MarkArrival(TransferWatch *watch, int64_t now) {
  watch->connected = true;
  watch->lastArrival = now;
}

long FollowCount(CURL *curl) {
  long count = 0;
  if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_COUNT, &count) != CURLE_OK) return 0;
  return count;
}

}  // namespace

TransferLimits LimitsOf(CURL *curl) {
  char *limits = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_PRIVATE, &limits) != CURLE_OK || limits == nullptr) {
    BodyBoundSource source = kBoundContentSize;
    uint32_t bound = BodyBound(UrlSettings{}, &source);
    return TransferLimits{0, 0, 0, bound, source, nullptr};
  }
  return *reinterpret_cast<const TransferLimits *>(limits);
}

TransferWatch StartWatch(CURL *curl, const char *url, DataBuffer *content) {
  TransferWatch watch = {};
  watch.curl = curl;
  watch.body = BodyBuffer{content, 0, false};
  watch.limits = LimitsOf(curl);
  watch.secure = strncasecmp(url, "https://", 8) == 0;
  watch.lastArrival = MonotonicNs();
  return watch;
}

size_t ReceiveWatched(char *received, size_t itemSize, size_t itemCount, void *watch) {
  auto *state = static_cast<TransferWatch *>(watch);
  const DataBuffer *content = state->body.content;
  uint32_t bound = state->limits.maxBytes;
  // Counted here as well as by libcurl's own bound, which only sees a size
  // that the response announces.
  if (itemCount != 0 &&
      (itemSize > bound / itemCount || itemSize * itemCount > bound - content->size)) {
    state->overLimit = true;
    return 0;
  }
  uint32_t count = 0;
  if (!BlockCount(content->size, itemSize, itemCount, &count)) return 0;
  bool kept = AppendToBody(&state->body, received, count, AnnouncedLength(state->curl), bound);
  return kept ? count : 0;
}

size_t ReceiveHeader(char *received, size_t itemSize, size_t itemCount, void *watch) {
  auto *state = static_cast<TransferWatch *>(watch);
  size_t length = itemSize * itemCount;
  MarkArrival(state, MonotonicNs());
  if (length >= 5 && strncasecmp(received, "HTTP/", 5) == 0) state->sawLocation = false;
  if (length >= 9 && strncasecmp(received, "Location:", 9) == 0) state->sawLocation = true;
  bool headEnds = (length == 2 && received[0] == '\r') || (length == 1 && received[0] == '\n');
  long status = 0;
  if (!headEnds || curl_easy_getinfo(state->curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) {
    return length;
  }
  bool followed = state->sawLocation && state->limits.follow != 0 && status >= 300 && status < 400;
  if (!followed) {
    // A body that is to be content and announces more than the bound fails
    // before any of it comes. (Where redirects are followed this is the
    // only check at the headers: libcurl's own would also refuse a
    // redirect's body, which is never content.)
    int64_t announced = AnnouncedLength(state->curl);
    if (status >= 200 && announced > static_cast<int64_t>(state->limits.maxBytes)) {
      state->overLimit = true;
      return 0;
    }
    return length;
  }
  // A body may follow the head on a connection libcurl keeps, and it is
  // read before the redirect is followed: a server that stops sending it is
  // a stall like any other. Where libcurl does not say when the next
  // connection is up, the clock waits for it at once.
  if (state->told) {
    state->awaitingFollow = true;
    state->followsSeen = FollowCount(state->curl);
  } else {
    state->connected = false;
  }
  return length;
}

int ConnectionReady(void *watch, char *, char *, int, int) {
  auto *state = static_cast<TransferWatch *>(watch);
  state->awaitingFollow = false;
  MarkArrival(state, MonotonicNs());
  return CURL_PREREQFUNC_OK;
}

int WatchProgress(void *watch, curl_off_t, curl_off_t downloadNow, curl_off_t, curl_off_t) {
  auto *state = static_cast<TransferWatch *>(watch);
  int64_t now = MonotonicNs();
  if (state->awaitingFollow && FollowCount(state->curl) > state->followsSeen) {
    // Followed: the next request's connection is being made.
    state->awaitingFollow = false;
    state->connected = false;
  }
  if (!state->connected) {
    // A libcurl that does not tell (before 7.80) is asked; the connection
    // of a redirect it follows is then not told apart from the first.
    if (!state->told && ConnectionUp(*state)) MarkArrival(state, now);
    return 0;
  }
  if (downloadNow != state->received) {
    state->received = downloadNow;
    state->lastArrival = now;
    return 0;
  }
  if (state->limits.stallSeconds == 0) return 0;
  state->stalled = AtLeastSecondsApart(state->lastArrival, now, state->limits.stallSeconds);
  return state->stalled ? 1 : 0;
}

}  // namespace hostlayer
