/*
 * Runs a private nginx as a child process and reads back what it logged. The constructor writes a
 * configuration into a fresh temporary folder, starts nginx on an unused port and polls until it
 * accepts connections, trying again with another port if it exits or stays silent. Only then are
 * pid_ and port_ set, so ok() is false after any failed start. log() and errors() read the files
 * in that folder afresh on each call, and the destructor stops the process before deleting them.
 */
#include "integration/updater/nginx_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "integration/net/loopback_server.h"

extern char** environ;

namespace vobbin::testing {

namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";

// A file that cannot be opened reads as empty text, so log() simply returns no lines before the
// access log exists.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Connects and closes without sending anything, so the probe puts no request in the access log.
bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string configuration(const std::string& dir, const std::string& root, int port, const std::string& extra) {
  std::string tmp = dir + "/tmp";
  // Without daemon and master process, the spawned process is the server itself, so its pid can be
  // waited for and signalled. The temp paths stay inside the private folder, and `extra` lands
  // inside the server block. log() relies on the order and the "|" of the probe format.
  return "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + dir + "/nginx.pid;\nerror_log " + dir +
         "/error.log warn;\nevents { worker_connections 64; }\nhttp {\n"
         "  log_format probe '$request_uri|$http_range|$http_authorization|$status';\n"
         "  access_log " + dir + "/access.log probe;\n"
         "  client_body_temp_path " + tmp + "/body;\n  proxy_temp_path " + tmp + "/proxy;\n"
         "  fastcgi_temp_path " + tmp + "/fastcgi;\n  uwsgi_temp_path " + tmp + "/uwsgi;\n"
         "  scgi_temp_path " + tmp + "/scgi;\n"
         "  default_type application/octet-stream;\n  sendfile on;\n  tcp_nopush on;\n"
         "  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n    root " + root + ";\n" + extra +
         "\n  }\n}\n";
}

}  // namespace

pid_t spawnQuiet(std::vector<std::string> args) {
  std::vector<char*> argv;
  // The pointers lead into the strings of `args`, which is taken by value and outlives the spawn
  // call.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns an error number instead of setting errno; zero means success.
  return spawned == 0 ? pid : -1;
}

NginxServer::NginxServer(std::string root, std::string extraLocations) {
  char pattern[] = "/tmp/vobbin-nginx-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return;
  dir_ = pattern;
  std::filesystem::create_directories(dir_ + "/tmp");
  for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
    int port = unusedLoopbackPort();
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // nginx reads it.
    std::ofstream(dir_ + "/nginx.conf") << configuration(dir_, root, port, extraLocations);
    // -e catches messages from before the configured error_log takes effect, such as a bad
    // configuration.
    pid_t pid = spawnQuiet({kNginx, "-p", dir_ + "/", "-c", dir_ + "/nginx.conf", "-e", dir_ + "/startup.log"});
    if (pid < 0) return;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // The exit is checked before the connection, since another program holding the port would
      // accept it too.
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;  // exited: most likely the port was taken meanwhile
        break;
      }
      if (accepts(port)) {
        pid_ = pid;
        port_ = port;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Still running but not accepting after ten seconds: it is killed and reaped before the next
    // attempt.
    if (pid_ < 0 && pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
}

NginxServer::~NginxServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  if (!dir_.empty()) {
    // With an error code, remove_all reports failures there and does not throw them out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

std::string NginxServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<NginxLogLine> NginxServer::log() const {
  std::vector<NginxLogLine> lines;
  std::istringstream in(readAll(dir_ + "/access.log"));
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::stringstream parts(line);
    std::string field;
    while (std::getline(parts, field, '|')) fields.push_back(field);
    // "/files/pkg.dmg|bytes=5000-|-|206" splits into four fields. A line with another count, for
    // instance from a "|" inside a header, is skipped.
    if (fields.size() != 4) continue;
    lines.push_back(NginxLogLine{fields[0], fields[1], fields[2], std::atoi(fields[3].c_str())});
  }
  return lines;
}

std::string NginxServer::errors() const { return readAll(dir_ + "/startup.log") + readAll(dir_ + "/error.log"); }

}  // namespace vobbin::testing
