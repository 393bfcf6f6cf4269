// What every stand-in does the same way: messages on standard error, exit
// status 1 for a failure and 2 for a command line it does not understand.
#pragma once

#include <clocale>
#include <cstdio>
#include <string>

namespace vobbin::tools {

inline int fail(const char* tool, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", tool, text.c_str());
  return 1;
}

inline int usage(const char* tool, const char* text) {
  std::fprintf(stderr, "usage: %s\n", text);
  (void)tool;
  return 2;
}

// Archive and property-list names are UTF-8 whatever the caller's locale.
inline void useUtf8Names() { std::setlocale(LC_CTYPE, "C.UTF-8"); }

}  // namespace vobbin::tools
