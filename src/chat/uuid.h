// Random identifiers for queued messages and cloud requests.
#pragma once

#include <string>

namespace vobbin {

// A version 4 UUID from the system's random source, in lower case.
std::string newLowercaseUuid();

}  // namespace vobbin
