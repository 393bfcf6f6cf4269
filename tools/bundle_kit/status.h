// Failures of the tools as values, in the project's Error/Result shape.
#pragma once

#include <string>

#include "common/error.h"

namespace vobbin::tools {

using vobbin::Error;
using vobbin::Result;
using vobbin::Status;

inline constexpr const char* kToolsDomain = "VobbinTools";

// A failure described by `text` alone.
Error toolError(std::string text);
// A failed system call: `what` (usually a path) and the errno text.
Error systemError(int err, const std::string& what);

}  // namespace vobbin::tools
