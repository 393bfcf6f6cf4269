/*
 * Header lookup and editing, the user texts of transport errors, and the rules for following a
 * redirect. Header names go through one case-insensitive comparison, so lookup, replacement and
 * the stripping of credentials agree on what counts as the same header. The redirect functions
 * work on parsed URLs: one decides whether a hop may happen, another builds the next request and
 * uses the origin comparison to decide whether credentials travel along. They keep no state and
 * leave their inputs unchanged.
 */
#include "net/http_types.h"

#include <algorithm>
#include <cctype>

#include "common/url.h"
#include "net/http_session.h"

namespace vobbin::net {

namespace {

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: std::tolower is undefined for a negative char, which a non-ASCII
           // header byte can be.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::optional<std::string> findHeader(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (sameName(key, name)) return value;
  }
  return std::nullopt;
}

void HttpRequest::setHeader(std::string name, std::string value) {
  // Must come before the moves below, since the removal reads name. The new header goes to the end
  // of the list.
  removeHeader(name);
  headers.emplace_back(std::move(name), std::move(value));
}

void HttpRequest::removeHeader(std::string_view name) {
  std::erase_if(headers, [&](const auto& header) { return sameName(header.first, name); });
}

std::string urlErrorDescription(int code) {
  switch (code) {
    case urlerror::kCancelled: return "已取消。";
    case urlerror::kBadURL: return "网址无效。";
    case urlerror::kTimedOut: return "请求超时。";
    case urlerror::kUnsupportedURL: return "不支持的网址。";
    case urlerror::kCannotFindHost: return "找不到指定主机名的服务器。";
    case urlerror::kCannotConnectToHost: return "无法连接到服务器。";
    case urlerror::kNetworkConnectionLost: return "网络连接已中断。";
    case urlerror::kDNSLookupFailed: return "域名解析失败。";
    case urlerror::kHTTPTooManyRedirects: return "重定向次数过多。";
    case urlerror::kResourceUnavailable: return "资源不可用。";
    case urlerror::kNotConnectedToInternet: return "网络未连接。";
    case urlerror::kBadServerResponse: return "服务器响应无效。";
    case urlerror::kCannotDecodeContentData: return "无法解码响应内容。";
    case urlerror::kDataLengthExceedsMaximum: return "响应内容超过大小上限。";
    case urlerror::kSecureConnectionFailed: return "无法建立安全连接。";
    case urlerror::kServerCertificateUntrusted: return "服务器证书不受信任。";
    case urlerror::kClientCertificateRejected: return "客户端证书被拒绝。";
    // Also the text for kUnknown and for codes not listed above.
    default: return "未知网络错误。";
  }
}

TransportError TransportError::make(int code) { return TransportError{code, urlErrorDescription(code)}; }

namespace {

struct Origin {
  std::string scheme;
  std::string host;
  int port = 0;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> originOf(const std::string& url) {
  auto parsed = parseUrl(url);
  if (!parsed || !parsed->hasAuthority) return std::nullopt;
  Origin origin{parsed->scheme, parsed->host, parsed->port.value_or(0)};
  for (char& c : origin.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Filling in the default makes an https URL without a port equal to one that says 443. Other
  // schemes without a port keep 0.
  if (!parsed->port) origin.port = origin.scheme == "https" ? 443 : origin.scheme == "http" ? 80 : 0;
  return origin;
}

}  // namespace

bool sameOrigin(const std::string& a, const std::string& b) {
  auto first = originOf(a);
  auto second = originOf(b);
  // A URL that does not parse or has no authority matches nothing, not even itself, so a redirect
  // to it loses its credentials.
  return first && second && *first == *second;
}

bool redirectAllowed(const std::string& from, const std::string& to) {
  auto source = parseUrl(from);
  auto target = parseUrl(to);
  // An unparsable URL on either side refuses the redirect.
  if (!source || !target) return false;
  return !(source->scheme == "https" && target->scheme == "http");
}

HttpRequest proposedRedirect(const HttpRequest& original, int status, const std::string& location) {
  HttpRequest next = original;
  next.url = location;
  // Credentials were meant for the origin they were given to.
  if (!sameOrigin(original.url, location)) {
    next.removeHeader("Authorization");
    next.removeHeader("Cookie");
  }
  // A 302 answer to PUT keeps method and body, as does a 307 to POST; a 302 to POST turns into
  // GET.
  bool toGet = status == 303 || ((status == 301 || status == 302) && original.method == "POST");
  if (toGet) {
    // HEAD stays HEAD even after a 303, so the follow-up still asks for no body.
    if (original.method != "HEAD") next.method = "GET";
    next.body.reset();
    // These describe the body just dropped and would be wrong on a request without one.
    next.removeHeader("Content-Type");
    next.removeHeader("Content-Length");
  }
  return next;
}

}  // namespace vobbin::net
