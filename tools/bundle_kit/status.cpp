/*
 * Builds the tools' Error values; a system error reads "what: errno text", or just the errno text
 * when `what` is empty.
 */
#include "status.h"

#include <cstring>

namespace vobbin::tools {

Error toolError(std::string text) { return Error{kToolsDomain, 1, std::move(text)}; }

Error systemError(int err, const std::string& what) {
  std::string text = std::strerror(err);
  if (!what.empty()) text = what + ": " + text;
  return Error{kPosixDomain, err, std::move(text)};
}

}  // namespace vobbin::tools
