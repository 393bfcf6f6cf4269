// Random identifiers: queued messages, cloud requests, private working names.
#pragma once

#include <string>

namespace vobbin {

// A version 4 UUID from the system's random source, in lower case.
std::string newLowercaseUuid();
// The same in upper case, the usual written form.
std::string makeUuidString();

}  // namespace vobbin
