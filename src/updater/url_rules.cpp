/*
 * Decides whether a URL may be fetched and makes URL references absolute. resolveUrlReference
 * sorts a reference by its form, fills in what it lacks from the base, and sends each result
 * through finished, which cleans the path and parses the text again. Resolving does not consult
 * the host rule, so a resolved URL still has to be put to DownloadHostRule::allows.
 */
#include "updater/url_rules.h"

#include <cctype>
#include <vector>

#include "common/url.h"

namespace vobbin::updater {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Dot-segment removal of a URL path.
std::string removeDotSegments(std::string_view path) {
  // Kept segments act as a stack: ".." takes off the last one, and at the root it has nothing to
  // take. "/a/b/../c" becomes "/a/c".
  std::vector<std::string_view> out;
  bool absolute = !path.empty() && path.front() == '/';
  std::string_view rest = absolute ? path.substr(1) : path;
  bool trailingSlash = false;
  while (true) {
    auto slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    bool last = slash == std::string_view::npos;
    if (segment == ".") {
      // A path that ends in a dot segment names a folder, so "/a/b/.." must become "/a/" and not
      // "/a".
      trailingSlash = last;
    } else if (segment == "..") {
      if (!out.empty()) out.pop_back();
      trailingSlash = last;
    } else {
      out.push_back(segment);
      trailingSlash = false;
    }
    if (last) break;
    rest.remove_prefix(slash + 1);
  }
  std::string result = absolute ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) result += '/';
    result += out[i];
  }
  if (trailingSlash && !result.empty() && result.back() != '/') result += '/';
  return result;
}

bool hasScheme(std::string_view reference) {
  // The colon has to come before any slash, question mark or hash; "a/b:c" is therefore a relative
  // path and not a scheme.
  auto end = reference.find_first_of(":/?#");
  if (end == std::string_view::npos || end == 0 || reference[end] != ':') return false;
  if (!std::isalpha(static_cast<unsigned char>(reference[0]))) return false;
  for (size_t i = 1; i < end; ++i) {
    unsigned char c = static_cast<unsigned char>(reference[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

std::optional<std::string> finished(Url url) {
  url.path = removeDotSegments(url.path);
  std::string text = url.toString();
  // Parsing the rebuilt text once more ensures that a returned URL is one parseUrl accepts.
  if (!parseUrl(text)) return std::nullopt;
  return text;
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
  std::string h = lower(host);
  return h == "127.0.0.1" || h == "localhost";
}

bool DownloadHostRule::allows(std::string_view text) const {
  auto url = parseUrl(text);
  if (!url || !url->hasAuthority || url->scheme.empty() || url->host.empty()) return false;
  // Only the host of the URL is lowered here, so the entries of hosts_ must already be in lower
  // case to match.
  std::string host = lower(url->host);
  if (url->scheme == "https" && hosts_.count(host) > 0) return true;
  return loopbackAllowed_ && (url->scheme == "http" || url->scheme == "https") && isLoopbackHost(host);
}

std::optional<std::string> resolveUrlReference(std::string_view baseText, std::string_view reference) {
  auto base = parseUrl(baseText);
  if (!base || !base->hasAuthority) return std::nullopt;
  if (hasScheme(reference)) {
    auto absolute = parseUrl(reference);
    if (!absolute) return std::nullopt;
    return finished(*absolute);
  }
  if (reference.substr(0, 2) == "//") {
    auto withScheme = parseUrl(base->scheme + ":" + std::string(reference));
    if (!withScheme) return std::nullopt;
    return finished(*withScheme);
  }
  Url target = *base;
  // The fragment of the base is never inherited; only one in the reference itself is set below.
  target.fragment.reset();
  std::string_view rest = reference;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    target.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  std::optional<std::string> query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty()) {
    // An empty reference, or one with only a fragment, keeps the path and query of the base;
    // "?x=1" replaces just the query.
    if (query) target.query = query;
  } else {
    target.query = query;
    if (rest.front() == '/') {
      target.path = std::string(rest);
    } else if (base->path.empty()) {
      target.path = "/" + std::string(rest);
    } else {
      // Everything after the last slash of the base path is replaced: "c.zip" against "/a/b" gives
      // "/a/c.zip".
      target.path = base->path.substr(0, base->path.rfind('/') + 1) + std::string(rest);
    }
  }
  return finished(target);
}

std::string percentEncodeQueryValue(std::string_view value) {
  std::string out;
  for (char c : percentEncodePath(value)) {
    // A slash that the path encoder leaves as it is must be escaped in a query value.
    if (c == '/') {
      out += "%2F";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace vobbin::updater
