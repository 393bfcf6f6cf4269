/*
 * Checks how a finished libcurl transfer becomes one of the codes in urlerror, and how such a code
 * becomes a TransportError. The first test feeds a CURLcode together with an errno to
 * urlErrorForCurl, the second passes codes to TransportError::make. No transfer is run, so the
 * results depend on no network.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include <curl/curl.h>

#include "net/curl_errors.h"
#include "net/http_types.h"

namespace vobbin::net {
namespace {

// The curl code alone does not decide the result. CURLE_COULDNT_CONNECT gives kCannotConnectToHost
// with ECONNREFUSED, but kNotConnectedToInternet with ENETUNREACH or ENETDOWN.
TEST(CurlErrors, EveryTransportFailureHasItsUrlErrorCode) {
  struct Row {
    CURLcode curl;
    long osErrno;
    int expected;
  } rows[] = {
      {CURLE_COULDNT_RESOLVE_HOST, 0, urlerror::kCannotFindHost},
      {CURLE_COULDNT_RESOLVE_PROXY, 0, urlerror::kCannotFindHost},
      {CURLE_COULDNT_CONNECT, ECONNREFUSED, urlerror::kCannotConnectToHost},
      {CURLE_COULDNT_CONNECT, ENETUNREACH, urlerror::kNotConnectedToInternet},
      {CURLE_COULDNT_CONNECT, ENETDOWN, urlerror::kNotConnectedToInternet},
      {CURLE_OPERATION_TIMEDOUT, 0, urlerror::kTimedOut},
      {CURLE_PARTIAL_FILE, 0, urlerror::kNetworkConnectionLost},
      {CURLE_RECV_ERROR, ECONNRESET, urlerror::kNetworkConnectionLost},
      {CURLE_SEND_ERROR, EPIPE, urlerror::kNetworkConnectionLost},
      {CURLE_GOT_NOTHING, 0, urlerror::kNetworkConnectionLost},
      {CURLE_SSL_CONNECT_ERROR, 0, urlerror::kSecureConnectionFailed},
      {CURLE_PEER_FAILED_VERIFICATION, 0, urlerror::kServerCertificateUntrusted},
      {CURLE_URL_MALFORMAT, 0, urlerror::kBadURL},
      {CURLE_UNSUPPORTED_PROTOCOL, 0, urlerror::kUnsupportedURL},
      {CURLE_TOO_MANY_REDIRECTS, 0, urlerror::kHTTPTooManyRedirects},
      {CURLE_ABORTED_BY_CALLBACK, 0, urlerror::kCancelled},
      {CURLE_WEIRD_SERVER_REPLY, 0, urlerror::kBadServerResponse},
      {CURLE_OUT_OF_MEMORY, 0, urlerror::kUnknown},
  };
  for (const auto& row : rows) {
    // EXPECT lets the other rows run after a mismatch. The three connect rows print the same curl
    // text, so tell them apart by the expected value.
    EXPECT_EQ(urlErrorForCurl(row.curl, row.osErrno), row.expected) << curl_easy_strerror(row.curl);
  }
}

TEST(CurlErrors, EveryCodeHasAText) {
  for (int code : {urlerror::kCancelled, urlerror::kTimedOut, urlerror::kCannotFindHost,
                   urlerror::kCannotConnectToHost, urlerror::kNetworkConnectionLost,
                   urlerror::kNotConnectedToInternet, urlerror::kSecureConnectionFailed,
                   urlerror::kServerCertificateUntrusted, urlerror::kUnknown}) {
    // The code must come back unchanged. The description is only required not to be empty, so its
    // wording can change freely.
    TransportError error = TransportError::make(code);
    EXPECT_EQ(error.code, code);
    EXPECT_FALSE(error.description.empty());
  }
  EXPECT_TRUE(TransportError::make(urlerror::kTimedOut).isTimeout());
}

}  // namespace
}  // namespace vobbin::net
