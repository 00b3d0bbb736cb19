// What watches one transfer of a URL stream class: the stall timeout (no
// byte for so many seconds ends it) and the bound on the body's size, both
// of the class's settings, which its transfer handle carries; and where the
// body goes, reserved ahead of its bytes.
#ifndef HOSTLAYER_URL_TRANSFER_WATCH_H_
#define HOSTLAYER_URL_TRANSFER_WATCH_H_

#include <curl/curl.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "hostlayer.h"
#include "url/body_buffer.h"

namespace hostlayer {

// The limits of a class, kept on its transfer handle (CURLOPT_PRIVATE) from
// its creation to its teardown. 0 is no limit.
struct TransferLimits {
  uint32_t stallSeconds;
  uint32_t maxBytes;
};

// The state of one transfer, on the stack of the download.
struct TransferWatch {
  CURL *curl;  // asked for the length the response announces
  BodyBuffer body;
  TransferLimits limits;
  curl_off_t received;   // body bytes seen at the last progress call
  timespec lastArrival;  // when they were first seen
  bool stalled;
  bool overLimit;
};

// The limits on the handle, or none (a handle the layer did not set up).
TransferLimits LimitsOf(CURL *curl);

// A watch over content with the handle's limits, its clock started now.
TransferWatch StartWatch(CURL *curl, DataBuffer *content);

// The write function of a watched transfer: appends to the watch's body as
// write_callback does to a content, refusing a block that would carry the
// body past its bound.
size_t ReceiveWatched(char *received, size_t itemSize, size_t itemCount, void *watch);

// The progress function of a handle with a stall timeout: non-zero (the
// transfer ends) once no body byte has come for the whole timeout.
int WatchProgress(void *watch, curl_off_t downloadTotal, curl_off_t downloadNow,
                  curl_off_t uploadTotal, curl_off_t uploadNow);

}  // namespace hostlayer

#endif  // HOSTLAYER_URL_TRANSFER_WATCH_H_
