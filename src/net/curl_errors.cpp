/*
 * Maps a libcurl result to one of the program's URL error codes with a single switch. It keeps no
 * state. Several curl codes share one result where they amount to the same kind of failure.
 */
#include "net/curl_errors.h"

#include <cerrno>

#include <curl/curl.h>

#include "net/http_types.h"

namespace vobbin::net {

int urlErrorForCurl(int curlCode, long osErrno) {
  switch (static_cast<CURLcode>(curlCode)) {
    case CURLE_OK: return 0;
    case CURLE_UNSUPPORTED_PROTOCOL: return urlerror::kUnsupportedURL;
    case CURLE_URL_MALFORMAT: return urlerror::kBadURL;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST: return urlerror::kCannotFindHost;
    case CURLE_COULDNT_CONNECT:
      // The curl code is the same whether the network is down or the host refuses, so errno
      // decides: ENETUNREACH reads as offline, ECONNREFUSED as an unreachable host.
      if (osErrno == ENETUNREACH || osErrno == ENETDOWN) return urlerror::kNotConnectedToInternet;
      return urlerror::kCannotConnectToHost;
    case CURLE_OPERATION_TIMEDOUT: return urlerror::kTimedOut;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return urlerror::kNetworkConnectionLost;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP3: return urlerror::kBadServerResponse;
    case CURLE_BAD_CONTENT_ENCODING: return urlerror::kCannotDecodeContentData;
    case CURLE_TOO_MANY_REDIRECTS: return urlerror::kHTTPTooManyRedirects;
    case CURLE_FILESIZE_EXCEEDED: return urlerror::kDataLengthExceedsMaximum;
    // What curl reports when a progress callback returns non-zero.
    case CURLE_ABORTED_BY_CALLBACK: return urlerror::kCancelled;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE: return urlerror::kSecureConnectionFailed;
    // These mean that the server's certificate was judged and rejected, unlike the group above,
    // where TLS itself could not be set up.
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS: return urlerror::kServerCertificateUntrusted;
    case CURLE_SSL_CERTPROBLEM: return urlerror::kClientCertificateRejected;
    // Also takes CURLE_WRITE_ERROR, which curl returns when a header or write callback refuses
    // data. curl_session.cpp looks at its own abort reasons before it asks here.
    default: return urlerror::kUnknown;
  }
}

}  // namespace vobbin::net
