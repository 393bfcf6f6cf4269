/*
 * Splits absolute URLs into parts, reassembles them, and converts between file paths and file
 * URLs. The parser cuts the text from the outside in: scheme, fragment, query, authority, and what
 * remains is the path. Parts keep their percent escapes as written, and decoding is a separate
 * step that the file-URL reader applies to the path alone. Nothing is shared between calls.
 */
#include "common/url.h"

#include <cctype>
#include <vector>

namespace vobbin {

namespace {

bool isSchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  if (first) return false;
  return std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

bool allowedUrlChar(unsigned char c) {
  // Cuts off controls, space, DEL and all non-ASCII bytes in one test.
  if (c <= 0x20 || c >= 0x7f) return false;
  switch (c) {
    case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}':
      return false;
    default:
      return true;
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<Url> parseUrl(std::string_view text) {
  for (unsigned char c : text) {
    if (!allowedUrlChar(c)) return std::nullopt;
  }
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (size_t i = 0; i < colon; ++i) {
    if (!isSchemeChar(text[i], i == 0)) return std::nullopt;
  }
  Url url;
  for (size_t i = 0; i < colon; ++i) url.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
  std::string_view rest = text.substr(colon + 1);

  // The fragment goes first because it may contain "?": in "a:b#c?d" the fragment is "c?d" and
  // there is no query.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) == "//") {
    url.hasAuthority = true;
    rest = rest.substr(2);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    // The last "@" separates the host, so an earlier one stays in the user part.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      authority = authority.substr(at + 1);
      auto c = userinfo.find(':');
      url.user = std::string(userinfo.substr(0, c));
      if (c != std::string_view::npos) url.password = std::string(userinfo.substr(c + 1));
    }
    std::string_view hostPart = authority;
    std::string_view portPart;
    // Brackets enclose an IPv6 address, whose colons must not be taken for the port separator:
    // "[::1]:80" gives host "::1" and port 80.
    if (!authority.empty() && authority.front() == '[') {
      auto close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      hostPart = authority.substr(1, close - 1);
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') return std::nullopt;
        portPart = after.substr(1);
        if (portPart.empty()) portPart = {};
      }
    } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
      hostPart = authority.substr(0, c);
      portPart = authority.substr(c + 1);
    }
    url.host = std::string(hostPart);
    if (!portPart.empty()) {
      int port = 0;
      for (char ch : portPart) {
        if (!std::isdigit(static_cast<unsigned char>(ch))) return std::nullopt;
        port = port * 10 + (ch - '0');
        // Checking after each digit keeps the number small, so a long run of digits cannot
        // overflow it.
        if (port > 65535) return std::nullopt;
      }
      url.port = port;
    }
  }
  url.path = std::string(rest);
  return url;
}

std::string Url::toString() const {
  std::string out = scheme + ":";
  if (hasAuthority) {
    out += "//";
    if (user) {
      out += *user;
      if (password) out += ":" + *password;
      out += "@";
    }
    // The parser dropped the brackets, so a host with a colon gets them back.
    if (host.find(':') != std::string::npos) {
      out += "[" + host + "]";
    } else {
      out += host;
    }
    if (port) out += ":" + std::to_string(*port);
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// The result is raw bytes, which may include a zero byte or invalid UTF-8. A plus sign stays a
// plus sign.
std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hexValue(text[i + 1]);
    int lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%41" gives 4 * 16 + 1 = 65, the letter A.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Works byte by byte, so a two-byte character becomes two escapes. A "%" becomes "%25", so text
// that is already encoded gets encoded again.
std::string percentEncodePath(std::string_view path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// "/a/./b/../c/" gives "/a/c". The result starts with a slash even for relative or empty input.
std::string standardizePath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The segments are views into the argument, joined before returning.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // skip
    } else if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto seg : parts) {
    out += '/';
    out += seg;
  }
  return out.empty() ? "/" : out;
}

std::string fileUrlFromPath(std::string_view absolutePath) {
  return "file://" + percentEncodePath(absolutePath);
}

// Undoes fileUrlFromPath. It also accepts "file:/a", which has no authority, and ignores any query
// or fragment.
std::optional<std::string> pathFromFileUrl(std::string_view text) {
  auto url = parseUrl(text);
  if (!url || url->scheme != "file") return std::nullopt;
  if (!url->host.empty() && url->host != "localhost") return std::nullopt;
  return percentDecode(url->path);
}

}  // namespace vobbin
