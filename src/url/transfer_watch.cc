// The stall timeout is measured here rather than by libcurl's low-speed
// check: that one averages over about five seconds, so a body that comes a
// byte every seven seconds counts as 0 bytes a second and is cut, where the
// rule is that a transfer which keeps delivering is never cut.
#include "url/transfer_watch.h"

namespace hostlayer {
namespace {

timespec Now() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

bool AtLeastSecondsApart(const timespec &from, const timespec &to, uint32_t seconds) {
  int64_t elapsedNs =
      (static_cast<int64_t>(to.tv_sec) - from.tv_sec) * 1000000000 + (to.tv_nsec - from.tv_nsec);
  return elapsedNs >= static_cast<int64_t>(seconds) * 1000000000;
}

// The body's length as the response announced it, or -1: none (a body that
// ends with its connection, a chunked one) or a libcurl too old to say.
int64_t AnnouncedLength(CURL *curl) {
  curl_off_t length = -1;
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) return -1;
  return length;
}

}  // namespace

TransferLimits LimitsOf(CURL *curl) {
  char *limits = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_PRIVATE, &limits) != CURLE_OK || limits == nullptr) {
    return TransferLimits{0, 0};
  }
  return *reinterpret_cast<const TransferLimits *>(limits);
}

TransferWatch StartWatch(CURL *curl, DataBuffer *content) {
  TransferWatch watch = {};
  watch.curl = curl;
  watch.body = BodyBuffer{content, 0};
  watch.limits = LimitsOf(curl);
  watch.lastArrival = Now();
  return watch;
}

size_t ReceiveWatched(char *received, size_t itemSize, size_t itemCount, void *watch) {
  auto *state = static_cast<TransferWatch *>(watch);
  const DataBuffer *content = state->body.content;
  uint32_t bound = state->limits.maxBytes;
  // Counted here as well as by libcurl's own bound, which only sees a size
  // that the response announces.
  if (bound != 0 && itemCount != 0 &&
      (itemSize > bound / itemCount || itemSize * itemCount > bound - content->size)) {
    state->overLimit = true;
    return 0;
  }
  uint32_t count = 0;
  if (!BlockCount(content->size, itemSize, itemCount, &count)) return 0;
  bool kept = AppendToBody(&state->body, received, count, AnnouncedLength(state->curl), bound);
  return kept ? count : 0;
}

int WatchProgress(void *watch, curl_off_t, curl_off_t downloadNow, curl_off_t, curl_off_t) {
  auto *state = static_cast<TransferWatch *>(watch);
  timespec now = Now();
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
