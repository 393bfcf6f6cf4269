// The one table from libcurl result codes to URL-loading error codes.
#pragma once

namespace vobbin::net {

// `curlCode` is a CURLcode, `osErrno` the CURLINFO_OS_ERRNO of the transfer
// (0 when unknown): a connect failure because no network is up reads as
// "not connected to the internet".
int urlErrorForCurl(int curlCode, long osErrno = 0);

}  // namespace vobbin::net
