// What watches one transfer of a URL stream class: the stall timeout (no
// byte from the server for so many seconds, once the connection is up, ends
// it) and the bound on the body's size, both of the class's settings, which
// its transfer handle carries; and where the body goes, reserved ahead of
// its bytes.
#ifndef HOSTLAYER_URL_TRANSFER_WATCH_H_
#define HOSTLAYER_URL_TRANSFER_WATCH_H_

#include <curl/curl.h>
#include <stddef.h>
#include <stdint.h>

#include "hostlayer.h"
#include "url/body_buffer.h"
#include "url/url_settings.h"

namespace hostlayer {

// The limits of a class, kept on its transfer handle (CURLOPT_PRIVATE) from
// its creation to its teardown, and so on every handle duplicated from it.
// A timeout of 0 is none; the bound always holds.
struct TransferLimits {
  uint32_t connectSeconds;
  uint32_t stallSeconds;
  uint32_t follow;  // redirects followed
  uint32_t maxBytes;
  BodyBoundSource boundSource;
  const char *refusedBy;  // a setting that refuses every transfer (static text), or null
};

// The state of one transfer, on the stack of the download.
struct TransferWatch {
  CURL *curl;  // asked for the length the response announces
  BodyBuffer body;
  TransferLimits limits;
  bool secure;           // https: the connection is up once its TLS handshake is done
  bool told;             // libcurl says when a connection is up (ConnectionReady)
  bool connected;        // the stall clock runs from here on
  bool sawLocation;      // the response whose head is arriving names a Location
  // A redirect's head has ended and libcurl reads its body before it
  // follows: the clock runs until the redirect count passes followsSeen.
  bool awaitingFollow;
  long followsSeen;
  curl_off_t received;   // body bytes seen at the last progress call
  int64_t lastArrival;  // when the server last sent a byte (or the connection came up), in MonotonicNs
  bool stalled;
  bool overLimit;
};

// The limits on the handle, or none (a handle the layer did not set up).
TransferLimits LimitsOf(CURL *curl);

// A watch over content of url with the handle's limits.
TransferWatch StartWatch(CURL *curl, const char *url, DataBuffer *content);

// The write function of a watched transfer: appends to the watch's body as
// write_callback does to a content, refusing a block that would carry the
// body past its bound.
size_t ReceiveWatched(char *received, size_t itemSize, size_t itemCount, void *watch);

// The header function of a watched transfer: every header line, interim
// responses' included, is a byte from the server for the stall clock. When
// the head of a redirect that is followed ends, the clock runs on while its
// body comes, then waits again for the next request's connection. When the
// head of a response whose body is content ends, a length it announces over
// the bound ends the transfer.
size_t ReceiveHeader(char *received, size_t itemSize, size_t itemCount, void *watch);

// The pre-request function: a connection (and its TLS) is up, made or
// reused, and the stall clock starts.
int ConnectionReady(void *watch, char *remoteIp, char *localIp, int remotePort, int localPort);

// The progress function of a handle with a stall timeout: non-zero (the
// transfer ends) once the connection is up and no byte has come for the
// whole timeout. Until then the connect timeout alone holds.
int WatchProgress(void *watch, curl_off_t downloadTotal, curl_off_t downloadNow,
                  curl_off_t uploadTotal, curl_off_t uploadNow);

}  // namespace hostlayer

#endif  // HOSTLAYER_URL_TRANSFER_WATCH_H_
