// The settings become options of the easy handle when the class is made, so
// a transfer sets only what belongs to it: its URL, where its bytes go and
// which schemes its redirects may lead to.
#include "url/transfer_handle.h"

#include <stddef.h>
#include <strings.h>

#include "core/trace.h"
#include "url/transfer_watch.h"
#include "url/url_settings.h"

namespace hostlayer {
namespace {

const char kInitialize[] = "hostlayer_urlstream_Initialize";

// Sent with every request, so that a server's log tells the layer's
// transfers apart; the version is the build's own.
const char kUserAgent[] = "hostlayer/" HOSTLAYER_VERSION_TEXT;

// The line of a bound that cannot be read, which fails closed.
const char kRefusedReason[] = "every URL open is refused until the setting is corrected or unset";

// libcurl's receive buffer. With its default of 16 KiB a large body costs a
// receive call, a write call and a pass of the transfer loop every 16 KiB;
// 512 KiB cuts the time of a large download over loopback by about a
// quarter, and larger buffers gain little more. libcurl allocates the buffer
// when a transfer starts and frees it when the transfer ends, so it is held
// only while a download runs. 512 KiB is also the most that libcurl 7.53 to
// 7.87 take, so those use the same size; older ones keep 16 KiB.
constexpr long kReceiveBufferBytes = 512L << 10;

// The first failure of a chain of setopt calls; later calls are not made.
class OptionSetter {
 public:
  explicit OptionSetter(CURL *curl) : curl_(curl) {}
  template <typename Value>
  void Set(CURLoption option, Value value, const char *name) {
    if (result_ == RC_OK) Record(curl_easy_setopt(curl_, option, value), name);
  }
  // The outcome of a setopt call made by hand.
  void Record(CURLcode code, const char *name) {
    if (code == CURLE_OK) return;
    result_ = code == CURLE_OUT_OF_MEMORY ? RC_OUT_OF_MEMORY : RC_SYSTEM;
    TraceFailure(kInitialize, result_, TraceText(trace_key::kOption, name),
                 TraceNumber(trace_key::kCurl, static_cast<long long>(code)));
  }
  ResultCode result() const { return result_; }

 private:
  CURL *curl_;
  ResultCode result_ = RC_OK;
};

void TraceSettings(const UrlSettings &settings) {
  if (!TraceOn()) return;
  for (uint32_t i = 0; i < kUrlNumberCount; ++i) {
    if (settings.invalid[i] == nullptr) continue;
    const UrlNumberRule &rule = kUrlNumberRules[i];
    TraceFailure(kInitialize, RC_INVALID_ARG, TraceText(trace_key::kSetting, rule.variable),
                 TraceRedacted(trace_key::kValue, settings.invalid[i]),
                 TraceText(trace_key::kExpected, rule.meaning),
                 rule.failsClosed ? TraceText(trace_key::kReason, kRefusedReason)
                                  : TraceNumber(trace_key::kDefault, rule.defaultValue));
  }
  const char *proxy = settings.proxy == nullptr   ? "(environment)"
                      : settings.proxy[0] == '\0' ? "(none)"
                                                  : settings.proxy;
  const TraceField fields[] = {
      TraceNumber(trace_key::kConnectTimeout, settings.numbers[kUrlConnectTimeout]),
      TraceNumber(trace_key::kStallTimeout, settings.numbers[kUrlStallTimeout]),
      TraceNumber(trace_key::kFollow, settings.numbers[kUrlFollow]),
      TraceNumber(trace_key::kMaxBytes, settings.numbers[kUrlMaxBytes]),
      TraceRedacted(trace_key::kCaFile, settings.caFile != nullptr ? settings.caFile : "(system)"),
      TraceRedacted(trace_key::kCaPath, settings.caPath != nullptr ? settings.caPath : "(system)"),
      TraceUrl(trace_key::kProxy, proxy),
  };
  TraceNote(kInitialize, kTraceSettingsWord, fields, sizeof fields / sizeof fields[0]);
}

// A redirect may lead only to the network schemes a page is served by,
// never to a local file or another protocol (and from https only to https,
// which each transfer sets, RedirectSchemes). A libcurl too old to be told
// so (before 7.85) follows none, and the start-up goes on.
void SetFollow(CURL *curl, uint32_t follow, OptionSetter *set) {
  if (set->result() != RC_OK) return;
  CURLcode limited = curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (limited == CURLE_UNKNOWN_OPTION) {
    TraceFailure(kInitialize, RC_NOT_SUPPORTED,
                 TraceText(trace_key::kSetting, kUrlNumberRules[kUrlFollow].variable),
                 TraceText(trace_key::kReason,
                           "this libcurl cannot limit redirects to http and https, "
                           "so none is followed"));
    return;
  }
  set->Record(limited, "redirect protocols");
  set->Set(CURLOPT_MAXREDIRS, static_cast<long>(follow), "redirects");
  set->Set(CURLOPT_FOLLOWLOCATION, 1L, "follow redirects");
}

void SetOptions(CURL *curl, const UrlSettings &settings, uint32_t bound, OptionSetter *set) {
  // A libcurl that will not take the size keeps its own, which only costs time.
  (void)curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  set->Set(CURLOPT_USERAGENT, kUserAgent, "user agent");
  uint32_t connect = settings.numbers[kUrlConnectTimeout];
  if (connect != 0) set->Set(CURLOPT_CONNECTTIMEOUT, static_cast<long>(connect), "connect timeout");
  // A name that no server answers for: libcurl gives up at the connect
  // timeout but, unless told it may leave the resolver's thread to finish
  // on its own, waits for it (the system resolver's own limits, 10 s and
  // more). The thread frees what it holds when it ends. A libcurl before
  // 7.87 does not know the option and keeps waiting.
#if LIBCURL_VERSION_NUM >= 0x075700
  (void)curl_easy_setopt(curl, CURLOPT_QUICK_EXIT, 1L);
#endif
  if (settings.numbers[kUrlStallTimeout] != 0) {
    set->Set(CURLOPT_XFERINFOFUNCTION, &WatchProgress, "progress function");
    set->Set(CURLOPT_NOPROGRESS, 0L, "progress");
  }
  if (settings.caFile != nullptr) set->Set(CURLOPT_CAINFO, settings.caFile, "CA file");
  if (settings.caPath != nullptr) {
    set->Set(CURLOPT_CAPATH, settings.caPath, "CA path");
    // The directory alone: libcurl's own bundle file would be tried first,
    // and where it is missing every handshake fails.
    if (settings.caFile == nullptr) {
      set->Set(CURLOPT_CAINFO, static_cast<const char *>(nullptr), "no CA file");
    }
  }
  if (settings.proxy != nullptr) {
    set->Set(CURLOPT_PROXY, settings.proxy, "proxy");
    // A proxy that is set carries every transfer: no_proxy of the
    // environment would send some around it.
    if (settings.proxy[0] != '\0') set->Set(CURLOPT_NOPROXY, "", "no proxy exceptions");
  }
  // libcurl's own bound on an announced size also stops the body of a
  // redirect it follows, which is never content: with redirects followed,
  // the header function holds the bound at the headers (ReceiveHeader), and
  // the write function counts every body.
  if (settings.numbers[kUrlFollow] != 0) {
    SetFollow(curl, settings.numbers[kUrlFollow], set);
  } else {
    set->Set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(bound), "largest body");
  }
}

}  // namespace

ResultCode SetUpTransferHandle(void *heap, CURL *curl) {
  UrlSettings settings = ReadUrlSettings();
  TraceSettings(settings);
  auto *limits =
      static_cast<TransferLimits *>(hostlayer_heap_Calloc(heap, 1, sizeof(TransferLimits)));
  if (limits == nullptr) return RC_OUT_OF_MEMORY;
  limits->connectSeconds = settings.numbers[kUrlConnectTimeout];
  limits->stallSeconds = settings.numbers[kUrlStallTimeout];
  limits->follow = settings.numbers[kUrlFollow];
  limits->maxBytes = BodyBound(settings, &limits->boundSource);
  limits->refusedBy = settings.refusedBy;
  OptionSetter set(curl);
  set.Set(CURLOPT_PRIVATE, static_cast<void *>(limits), "limits");
  if (set.result() != RC_OK) {
    hostlayer_heap_Free(heap, limits);
    return set.result();
  }
  SetOptions(curl, settings, limits->maxBytes, &set);
  return set.result();
}

const char *RedirectSchemes(const char *url) {
  return strncasecmp(url, "https://", 8) == 0 ? "https" : "http,https";
}

bool PrepareTransfer(CURL *curl, const char *url, TransferWatch *watch) {
  if (curl_easy_setopt(curl, CURLOPT_URL, url) != CURLE_OK) return false;
  if (curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &ReceiveWatched) != CURLE_OK) return false;
  if (curl_easy_setopt(curl, CURLOPT_WRITEDATA, watch) != CURLE_OK) return false;
  if (curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &ReceiveHeader) != CURLE_OK) return false;
  if (curl_easy_setopt(curl, CURLOPT_HEADERDATA, watch) != CURLE_OK) return false;
  // Per handle in libcurl: the scheme this transfer starts on decides. A
  // libcurl that does not know the option follows no redirect (SetFollow).
  CURLcode schemes = curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, RedirectSchemes(url));
  if (schemes != CURLE_OK && schemes != CURLE_UNKNOWN_OPTION) return false;
#if LIBCURL_VERSION_NUM >= 0x075000
  watch->told = curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, &ConnectionReady) == CURLE_OK &&
                curl_easy_setopt(curl, CURLOPT_PREREQDATA, watch) == CURLE_OK;
#endif
  return watch->limits.stallSeconds == 0 ||
         curl_easy_setopt(curl, CURLOPT_XFERINFODATA, watch) == CURLE_OK;
}

void ReleaseTransferHandle(void *heap, CURL *curl) {
  if (curl == nullptr) return;
  char *limits = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_PRIVATE, &limits) != CURLE_OK) limits = nullptr;
  curl_easy_cleanup(curl);
  if (limits != nullptr) hostlayer_heap_Free(heap, limits);
}

}  // namespace hostlayer
