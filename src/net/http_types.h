// Requests, responses and transport errors of the HTTP layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vobbin::net {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The value of the first header of that name (names compare case-insensitively).
std::optional<std::string> findHeader(const HttpHeaders& headers, std::string_view name);

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::optional<std::string> body;
  // Idle timeout of this request (no bytes either way for this many seconds);
  // absent: the session's request timeout.
  std::optional<double> timeout;

  // Replaces every header of that name with one of the given value.
  void setHeader(std::string name, std::string value);
  void removeHeader(std::string_view name);
  std::optional<std::string> header(std::string_view name) const { return findHeader(headers, name); }
};

struct HttpResponse {
  int status = 0;
  std::string url;  // the URL that answered
  HttpHeaders headers;
  // From Content-Length; -1 when the length is unknown.
  int64_t expectedContentLength = -1;

  std::optional<std::string> header(std::string_view name) const { return findHeader(headers, name); }
};

// URL-loading error codes (the values of the NSURLErrorDomain).
namespace urlerror {
inline constexpr const char* kDomain = "NSURLErrorDomain";
inline constexpr int kUnknown = -1;
inline constexpr int kCancelled = -999;
inline constexpr int kBadURL = -1000;
inline constexpr int kTimedOut = -1001;
inline constexpr int kUnsupportedURL = -1002;
inline constexpr int kCannotFindHost = -1003;
inline constexpr int kCannotConnectToHost = -1004;
inline constexpr int kNetworkConnectionLost = -1005;
inline constexpr int kDNSLookupFailed = -1006;
inline constexpr int kHTTPTooManyRedirects = -1007;
inline constexpr int kResourceUnavailable = -1008;
inline constexpr int kNotConnectedToInternet = -1009;
inline constexpr int kBadServerResponse = -1011;
inline constexpr int kCannotDecodeContentData = -1016;
inline constexpr int kDataLengthExceedsMaximum = -1103;
inline constexpr int kSecureConnectionFailed = -1200;
inline constexpr int kServerCertificateUntrusted = -1202;
inline constexpr int kClientCertificateRejected = -1205;
}  // namespace urlerror

// A failure before a complete answer arrived.
struct TransportError {
  int code = urlerror::kUnknown;  // a urlerror code
  std::string description;        // user text of the code

  static TransportError make(int code);
  bool isTimeout() const { return code == urlerror::kTimedOut; }
  bool operator==(const TransportError&) const = default;
};

// The text of a URL-loading error code.
std::string urlErrorDescription(int code);

// The answer of a buffered request. `error` absent: `response` and `body`
// are complete. A body over the cap ends with kDataLengthExceedsMaximum and
// keeps the response (status and headers) with an empty body.
struct BufferedResult {
  std::optional<HttpResponse> response;
  std::string body;
  std::optional<TransportError> error;
};

}  // namespace vobbin::net
