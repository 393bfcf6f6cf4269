// nginx on 127.0.0.1 serving one folder, started from a configuration in a
// temporary folder and stopped with the object. Its access log records the
// Range and Authorization headers of every request.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace vobbin::testing {

// Starts a program (absolute path first) with its output to /dev/null; -1 when it cannot start.
pid_t spawnQuiet(std::vector<std::string> args);

struct NginxLogLine {
  std::string uri;
  std::string range;          // "-" when the request had none
  std::string authorization;  // "-" when the request had none
  int status = 0;
};

class NginxServer {
 public:
  // `root` is served as the document root. Extra `location` blocks may be
  // given as nginx configuration text.
  explicit NginxServer(std::string root, std::string extraLocations = {});
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  bool ok() const { return pid_ > 0 && port_ > 0; }
  int port() const { return port_; }
  // "http://127.0.0.1:<port>" + path.
  std::string url(std::string_view path) const;
  std::vector<NginxLogLine> log() const;
  // The error log, for failure messages.
  std::string errors() const;

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace vobbin::testing
