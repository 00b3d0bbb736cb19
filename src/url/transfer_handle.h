// The transfer handle of a URL stream class, set up once with the
// HOSTLAYER_URL_* settings, which then hold for every transfer of the class.
#ifndef HOSTLAYER_URL_TRANSFER_HANDLE_H_
#define HOSTLAYER_URL_TRANSFER_HANDLE_H_

#include <curl/curl.h>

#include "hostlayer.h"

namespace hostlayer {

// Reads the settings from the environment, writes them to the trace channel
// (with a line for each value that is not a number, whose default holds)
// and sets curl's options and limits from them. RC_OUT_OF_MEMORY when a
// block or an option's copy cannot be made, RC_SYSTEM when libcurl refuses
// an option. What was set stays for ReleaseTransferHandle.
ResultCode SetUpTransferHandle(void *heap, CURL *curl);

// Releases curl with the limits it carries. A null curl is ignored.
void ReleaseTransferHandle(void *heap, CURL *curl);

}  // namespace hostlayer

#endif  // HOSTLAYER_URL_TRANSFER_HANDLE_H_
