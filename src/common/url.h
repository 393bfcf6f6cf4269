// A small RFC 3986 URL parser and the file-URL helpers the host needs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vobbin {

struct Url {
  std::string scheme;                 // lower case
  std::optional<std::string> user;    // present when the authority has "user@"
  std::optional<std::string> password;
  bool hasAuthority = false;          // "//" follows the scheme
  std::string host;                   // as written (percent-encoded), without brackets
  std::optional<int> port;
  std::string path;                   // percent-encoded, as written
  std::optional<std::string> query;   // without "?"
  std::optional<std::string> fragment;  // without "#"

  // Reassembles the URL from its parts.
  std::string toString() const;
};

// nullopt when the text is not an absolute URL (no scheme), has characters a
// URL may not hold (spaces, controls, non-ASCII), or a malformed port.
std::optional<Url> parseUrl(std::string_view text);

// Decodes %XX escapes; nullopt when an escape is malformed.
std::optional<std::string> percentDecode(std::string_view text);
// Escapes every byte outside the unreserved set and "/".
std::string percentEncodePath(std::string_view path);

// Removes "." and ".." segments and repeated slashes of an absolute path
// ("/.." stays "/"); links are not resolved. A trailing slash is dropped.
std::string standardizePath(std::string_view path);

// "file://" + the encoded absolute path.
std::string fileUrlFromPath(std::string_view absolutePath);
// The decoded path of a file URL; nullopt when it is not a file URL.
std::optional<std::string> pathFromFileUrl(std::string_view url);

}  // namespace vobbin
