// Files of the kinds a reader must never follow or wait on.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace vobbin::test {

// A Unix socket bound at `path` (it stays in the folder after the close);
// false when the path is too long for one.
inline bool makeSocketFile(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::strcpy(address.sun_path, path.c_str());
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  bool bound = ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(sock);
  return bound;
}

}  // namespace vobbin::test
