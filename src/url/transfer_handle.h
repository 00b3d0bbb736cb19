// The transfer handle of a URL stream class, set up once with the
// HOSTLAYER_URL_* settings, which then hold for every transfer of the class
// (and of any handle duplicated from it); and what each transfer sets on
// the handle it runs on.
#ifndef HOSTLAYER_URL_TRANSFER_HANDLE_H_
#define HOSTLAYER_URL_TRANSFER_HANDLE_H_

#include <curl/curl.h>

#include "hostlayer.h"
#include "url/transfer_watch.h"

namespace hostlayer {

// Reads the settings from the environment, writes them to the trace channel
// (with a line for each value that is not a number, whose default holds, or
// which refuses every transfer) and sets curl's options and limits from
// them. RC_OUT_OF_MEMORY when a block or an option's copy cannot be made,
// RC_SYSTEM when libcurl refuses an option. What was set stays for
// ReleaseTransferHandle.
ResultCode SetUpTransferHandle(void *heap, CURL *curl);

// The schemes a redirect of a transfer of url may lead to: from https only
// https, so that a transfer is never downgraded to clear text.
const char *RedirectSchemes(const char *url);

// Sets the options of one transfer of url on curl (a handle set up above,
// or duplicated from one): the URL, the watch that takes its bytes and
// headers and keeps its clock, and its redirects' schemes. False when
// libcurl refuses one.
bool PrepareTransfer(CURL *curl, const char *url, TransferWatch *watch);

// Releases curl with the limits it carries. A null curl is ignored. A
// handle duplicated from curl (curl_easy_duphandle) shares those limits and
// is released with curl_easy_cleanup alone, before curl is.
void ReleaseTransferHandle(void *heap, CURL *curl);

}  // namespace hostlayer

#endif  // HOSTLAYER_URL_TRANSFER_HANDLE_H_
